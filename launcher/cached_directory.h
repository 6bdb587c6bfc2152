// The cached mode: a template without a per-launch placeholder names one
// directory, the cached directory, that every launch uses. It is unpacked
// once into a private sibling, renamed onto its name in one step when
// complete, and kept. Each step here ends the launch when it cannot go on.
#pragma once

#include "base/path_buffer.h"

extern char cached_directory[path_buffer_capacity];

// True when the cached directory exists and is a private directory of this
// user (a directory, not a link, owned by the effective user, not writable
// by group or others): it is used as it is. False when it does not exist.
// Anything else ends the launch with a message.
bool find_cached_directory();

// Opens the cached directory, inherited by the program, checked as
// find_cached_directory checks it.
int open_cached_directory();

// Before unpacking: removes siblings that launches which died left behind
// (unlocked, not named after a live process), and names this launch's
// sibling, "<cached>.partial-<pid>_<random_text>", in target_directory.
void prepare_cached_unpacking(const char* random_text);

// Once every entry is written: renames the sibling onto the cached
// directory, never over one that exists. When another launch got there
// first, removes the sibling and uses the winner's. Either way nothing is
// removed at the end of the launch.
void publish_cached_directory();
