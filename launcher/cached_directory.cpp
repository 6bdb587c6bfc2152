#include "launcher/cached_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "base/leftover_sweep.h"
#include "base/report.h"
#include "base/target_directory.h"

char cached_directory[path_buffer_capacity];

bool find_cached_directory() {
  int parent;
  const char* name = name_in_target_parent(cached_directory, &parent);
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  // Anything else could hold what another user put there.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal_error_naming("Error, cached directory '", cached_directory, "' is not a private directory of this user.", 0);
  }
  return true;
}

int open_cached_directory() {
  int parent;
  const char* name = name_in_target_parent(cached_directory, &parent);
  // Not close-on-exec: a script's interpreter opens the program through it.
  int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (directory >= 0 && directory <= STDERR_FILENO) {
    int moved = fcntl(directory, F_DUPFD, STDERR_FILENO + 1);
    close(directory);
    directory = moved;
  }
  struct stat status;
  if (directory < 0 || fstat(directory, &status) != 0) {
    fatal_error_naming("Error, couldn't use cached directory '", cached_directory, "'", errno);
  }
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal_error_naming("Error, cached directory '", cached_directory, "' is not a private directory of this user.", 0);
  }
  return directory;
}

void prepare_cached_unpacking(const char* random_text) {
  // Only where nobody else can write: there another user could rename a
  // directory of this user's to a sibling's name.
  const char* slash = strrchr(cached_directory, '/');
  int parent = target_parent_descriptor();
  if (slash != nullptr && parent >= 0 && !target_parent_is_shared()) {
    remove_leftovers_in(parent, slash + 1, sibling_leftovers(slash + 1));
  }
  // The sibling: "<final>.partial-<pid>_<random>".
  char pid_text[24];
  char* digit = pid_text + sizeof pid_text;
  *--digit = '\0';
  for (long pid = getpid(); digit == pid_text + sizeof pid_text - 1 || pid > 0; pid /= 10) {
    *--digit = static_cast<char>('0' + pid % 10);
  }
  size_t length = strlen(cached_directory);
  if (length + 9 + strlen(digit) + 1 + strlen(random_text) >= path_buffer_capacity) {
    fatal_message_naming("Error, cached directory '", cached_directory, "' leaves no room for its unpacking.");
  }
  char* end = stpcpy(target_directory, cached_directory);
  end = stpcpy(end, ".partial-");
  end = stpcpy(end, digit);
  end = stpcpy(end, "_");
  stpcpy(end, random_text);
}

void publish_cached_directory() {
  // The first complete tree wins.
  int error_number = publish_target_directory(cached_directory);
  if (error_number == 0) return;
  if (error_number != EEXIST && error_number != ENOTEMPTY) {
    prepare_failure_exit();
    MessageLine line;
    line_start(&line);
    line_text(&line, "Error, couldn't rename '");
    line_escaped(&line, target_directory);
    line_text(&line, "' to '");
    line_escaped(&line, cached_directory);
    line_text(&line, "'");
    line_error(&line, error_number);
    line_write(&line, STDERR_FILENO);
    exit_launch_failure();
  }
  // Another launch got there first: its tree is as good as this one.
  remove_target_directory();
  (void)find_cached_directory();
}
