// The names a per-launch template's last component can expand to, read back
// by the placeholder table (paths/path_template.h): what the sweep of a
// template's leftovers may take (base/leftover_sweep.h). Pure functions of
// the name, but template_leftovers, which only assembles a pattern.
#pragma once

#include "base/leftover_sweep.h"

// Whether name is one that piece, the last component of a per-launch
// target directory template, could have expanded to: its literal text as it
// is, each per-launch placeholder (names in any case) as its value's shape
// ({PID} up to 10 digits, {TIME} "<digits>_<up to 6 digits>", {TIME_US} 6
// digits, {RANDOM} 11 base64url characters). *pid is the first {PID}'s
// value, 0 without one.
bool is_template_leftover_name(const char* name, const char* piece, long* pid);

// Whether piece can be swept by its name: no "/", at least one per-launch
// placeholder and no other one (whose value the sweep could not tell).
bool template_piece_is_sweepable(const char* piece);

// Whether piece is the built-in template's last component,
// "onefile_{PID}_{TIME_US}_{RANDOM}" (its placeholders in any case): names
// that the user hardly makes, the only ones swept by name alone where the
// file system keeps no marks (base/launch_mark.h).
bool template_piece_is_built_in(const char* piece);

// The directories that piece (a sweepable last component) names, unchanged
// for more than a minute, that carry a launch's mark: the user may make any
// name the template could produce. Where the file system keeps no marks,
// those of the built-in template's names (names the user hardly makes), and
// none of another's.
LeftoverPattern template_leftovers(const char* piece);
