#include "launcher/target_parent.h"

#include <unistd.h>

#include <string.h>
#include <strings.h>

#include "base/report.h"
#include "base/target_directory.h"
#include "base/trusted_path.h"

namespace {

bool starts_with_placeholder(const char* text, const char* placeholder) {
  return strncasecmp(text, placeholder, strlen(placeholder)) == 0;
}

// Ends the launch for a directory on the way that others could change,
// naming the setting that leads there.
[[noreturn]] void fatal_untrusted(const TrustFailure& failure, const char* template_text) {
  const char* fix = "rebuild the launcher with a --target-dir in a private directory";
  if (starts_with_placeholder(template_text, "{TEMP}")) {
    fix = "set TMPDIR to a private directory";
  } else if (starts_with_placeholder(template_text, "{CACHE_DIR}")) {
    fix = "set XDG_CACHE_HOME to a private directory";
  } else if (starts_with_placeholder(template_text, "{HOME}")) {
    fix = "set HOME to a private directory";
  }
  prepare_failure_exit();
  MessageLine line;
  line_start(&line);
  char problem[128];
  describe_trust_problem(failure, problem, sizeof problem);
  switch (failure.problem) {
    case trust_foreign_owner:
    case trust_foreign_link:
    case trust_group_writable:
    case trust_others_writable:
      line_text(&line, "Error, '");
      line_escaped(&line, failure.path);
      line_text(&line, "' can be changed by other users (");
      line_text(&line, problem);
      line_text(&line, "): ");
      // A shared scratch directory (a volume mounted world-writable) is
      // fixed by its sticky bit as well.
      if (failure.problem != trust_foreign_owner && failure.problem != trust_foreign_link) {
        line_text(&line, "give it the sticky bit or ");
      }
      line_text(&line, fix);
      line_text(&line, ".");
      break;
    case trust_foreign_parent:
      line_text(&line, "Error, couldn't create a directory in '");
      line_escaped(&line, failure.path);
      line_text(&line, "' (");
      line_text(&line, problem);
      line_text(&line, "): ");
      line_text(&line, fix);
      line_text(&line, ".");
      break;
    default:
      line_text(&line, "Error, couldn't open directory '");
      line_escaped(&line, failure.path);
      line_text(&line, "'");
      line_error(&line, failure.error_number);
      break;
  }
  line_write(&line, STDERR_FILENO);
  exit_launch_failure();
}

}  // namespace

bool open_checked_parent(const char* path, bool create_missing, bool allow_shared, const char* template_text) {
  if (target_parent_descriptor() >= 0) return true;
  char parent[path_buffer_capacity];
  size_t length = strlen(path);
  while (length > 0 && path[length - 1] != '/') length--;
  while (length > 1 && path[length - 1] == '/') length--;
  if (length == 0) {
    // A relative name of one component: in the working directory.
    parent[0] = '.';
    length = 1;
  } else {
    memcpy(parent, path, length);
  }
  parent[length] = '\0';
  TrustedDirectory opened;
  static TrustFailure failure;
  if (!open_trusted_directory(parent, create_missing, allow_shared, &opened, &failure)) {
    if (failure.problem == trust_missing) return false;
    fatal_untrusted(failure, template_text);
  }
  adopt_target_parent(opened.descriptor, opened.shared);
  return true;
}

