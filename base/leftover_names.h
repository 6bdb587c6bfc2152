// The names of directories that launches leave behind when they die
// before removing them: what a sweep may take. Pure functions of the name.
#pragma once

// "onefile_<digits>_<6 digits>_<11 base64url characters>", the built-in
// template's directories; *pid is the process id in it.
bool is_target_directory_name(const char* name, long* pid);

// "<base>.partial-<digits>_<11 base64url characters>": the sibling a
// cached launch unpacks into before it renames it to base; *pid is the
// process id in it.
bool is_sibling_name(const char* name, const char* base, long* pid);
