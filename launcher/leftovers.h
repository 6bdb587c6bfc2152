// The sweep of a per-launch template's leftovers: directories of launches
// that were killed outright, found by the names the template itself can
// produce (paths/template_names.h) and proven a launch's by their mark
// (base/launch_mark.h); by the name alone only for the built-in template's
// names where the file system keeps no marks.
#pragma once

// Removes, beside this launch's directory, directories that template_text's
// last component could have named (base/leftover_sweep.h has the rules); a
// template whose last component holds a placeholder other than the
// per-launch ones, or none of them, sweeps nothing; nor does a parent
// whose link count says it holds no directory but this launch's.
void sweep_per_launch_leftovers(const char* template_text);
