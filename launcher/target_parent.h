// The directory that will hold the launch's directory, checked from "/"
// (base/trusted_path.h) before anything is created, and adopted for every
// step that follows to work in (base/target_directory.h).
#pragma once

#include <stdint.h>

// Opens and adopts the directory that holds path, unless one is adopted
// already; with create_missing, missing directories on the way are made
// (mode 0700). False when, without create_missing, a component is missing.
// A directory that others could change ends the launch with one line that
// names it and the setting to change (from the template it comes from); one
// that cannot be entered or written ends it naming that directory and the
// system's reason. A walk that ends so removes the directories it made.
bool open_checked_parent(const char* path, bool create_missing, bool allow_shared, const char* template_text);

// Before anything is decoded: the adopted parent's file system must let
// programs run (not mounted noexec) and have room for the unpacked tree:
// room_blocks 4 KiB blocks, scaled to the file system's block size where
// that is larger, and room_inodes inodes (0: not known, not checked). Ends
// the launch with one line that names the directory, the cause and the
// fix otherwise, after removing the directories open_checked_parent made
// (empty still).
void check_room_for_unpacking(const char* template_text, uint64_t room_blocks, uint64_t room_inodes);
