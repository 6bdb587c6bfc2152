// The names of the cached mode's directories that launches leave behind
// when they die before removing them: what a sweep may take. Pure functions
// of the name. A per-launch template's names are read by its placeholders
// (paths/template_names.h), whose table lies above this folder.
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

// "<stem><16 lower-case hexadecimal digits>", stem ending in "-": the
// cached directory of one build of a launcher.
bool is_older_build_name(const char* name, const char* stem);
