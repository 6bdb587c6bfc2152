// What a launch is, read once at its start: the checks every launch makes
// before anything else (a set-id start refused, the launcher's own path
// and file), what MORVAX_LAUNCHER asks for (read and taken out of the
// environment), and the plan that main's sequences follow: the template,
// the mode, the launch settings, as `morvax build` stored them.
#pragma once

#include "launcher/program_settings.h"

// What the launcher is asked to do, by MORVAX_LAUNCHER.
enum LauncherRequest {
  // Unset: the program runs.
  request_run,
  request_list,
  request_extract,
  request_version,
};

// The sequences main calls.
enum LaunchMode {
  // Cached: the program runs from the kept directory, unpacked by the
  // first launch that needs it.
  mode_kept_tree,
  // The program runs from a fresh directory, removed after it.
  mode_per_launch,
  // Nothing runs: the contents listed, or extracted into a new directory.
  mode_list,
  mode_extract,
};

// What this launch is, as `morvax build` made the launcher and
// MORVAX_LAUNCHER asks: read once at the start and handed to the steps.
struct LaunchPlan {
  LaunchMode mode;
  // For mode_extract: the directory to make, as MORVAX_LAUNCHER named it.
  const char* extract_directory;
  // The target directory template, the built-in one when none is stored.
  const char* template_text;
  // A template without a per-launch placeholder: one kept directory.
  bool cached;
  // The directory may lie where group or others can write without the
  // sticky bit (`morvax build --allow-shared-temp`).
  bool allow_shared;
  // The first entry's name, recorded for a cached launcher.
  const char* main_entry_name;
  // What the program is started with, and how its signals are relayed.
  ProgramSettings program;
};

// Refuses, before any variable is read or anything is made, a launcher
// started set-user-ID, set-group-ID or with file capabilities.
void refuse_secure_execution();

// MORVAX_LAUNCHER, read and removed; a value it does not know ends the
// launch. For request_extract, *extract_directory is the directory named.
LauncherRequest take_request(const char** extract_directory);

// MORVAX_LAUNCHER=version: prints "morvax <version>"; returns the exit
// status.
int print_version();

// The launch's own time and random values drawn afresh, its process id
// told to the program.
void reset_environment();

// The launcher's own path (/proc/self/exe), or the launch ends saying that
// /proc is needed.
void read_own_path();

// The launcher's file whole and undamaged, or the launch ends.
void check_own_file();

// The plan, from the launcher's stored settings and the request.
LaunchPlan read_plan(LauncherRequest request, const char* extract_directory);
