// The directory that will hold the launch's directory, checked from "/"
// (base/trusted_path.h) before anything is created, and adopted for every
// step that follows to work in (base/target_directory.h).
#pragma once

// Opens and adopts the directory that holds path, unless one is adopted
// already; with create_missing, missing directories on the way are made
// (mode 0700). False when, without create_missing, a component is missing.
// A directory that others could change ends the launch with one line that
// names it and the setting to change (from the template it comes from).
bool open_checked_parent(const char* path, bool create_missing, bool allow_shared, const char* template_text);
