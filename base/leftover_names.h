// The names of directories that launches leave behind when they die
// before removing them: what a sweep may take. Pure functions of the name.
#pragma once

// "<base>.partial-<digits>_<11 base64url characters>": the sibling a
// cached launch unpacks into before it renames it to base; *pid is the
// process id in it.
bool is_sibling_name(const char* name, const char* base, long* pid);

// The sibling of a cached launch of any build of base's launcher: where base
// is "<stem><16 lower-case hexadecimal digits>" (stem ending in "-", as
// --cached names a build's directory), "<stem><16 such digits>.partial-
// <digits>_<11 base64url characters>"; else as is_sibling_name. *pid is the
// process id in it.
bool is_build_sibling_name(const char* name, const char* base, long* pid);

// Whether name is one that piece, the last component of a per-launch
// target directory template, could have expanded to: its literal text as it
// is, {PID} as up to 10 digits, {TIME} as "<digits>_<up to 6 digits>",
// {TIME_US} as 6 digits and {RANDOM} as 11 base64url characters (names in
// any case). *pid is the first {PID}'s value, 0 without one.
bool is_template_leftover_name(const char* name, const char* piece, long* pid);

// Whether piece can be swept by its name: no "/", at least one per-launch
// placeholder and no other one (whose value the sweep could not tell).
bool template_piece_is_sweepable(const char* piece);

// Whether piece is the built-in template's last component,
// "onefile_{PID}_{TIME_US}_{RANDOM}" (its placeholders in any case): names
// that the user hardly makes, the only ones swept by name alone where the
// file system keeps no marks (base/launch_mark.h).
bool template_piece_is_built_in(const char* piece);

// "<stem><16 lower-case hexadecimal digits>", stem ending in "-": the
// cached directory of one build of a launcher.
bool is_older_build_name(const char* name, const char* stem);
