#include "base/trusted_path.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal_text.h"

namespace {

// As many links as the kernel follows in one path.
constexpr int link_limit = 40;
constexpr int component_limit = 255;
constexpr int path_open_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The overflow uid is looked up once, and only when an owner is neither
// root nor the effective user.
bool overflow_known = false;
bool overflow_unmapped = false;
uint32_t overflow_uid = 65534;

// Reads a small file of the kernel's into buffer; its length, or -1.
ssize_t read_small_file(const char* path, char* buffer, size_t capacity) {
  int file = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  size_t length = 0;
  while (length < capacity - 1) {
    ssize_t got = read(file, buffer + length, capacity - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(file);
  buffer[length] = '\0';
  return static_cast<ssize_t>(length);
}

const char* parse_number(const char* text, uint64_t* number) {
  while (*text == ' ' || *text == '\t') text++;
  if (*text < '0' || *text > '9') return nullptr;
  uint64_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint64_t>(*text++ - '0');
  *number = value;
  return text;
}

// Whether the overflow uid is one that this user namespace does not map:
// the kernel shows it for every owner from outside the namespace.
void learn_overflow_uid() {
  overflow_known = true;
  char text[4096];
  uint64_t number = 0;
  if (read_small_file("/proc/sys/kernel/overflowuid", text, sizeof text) > 0 && parse_number(text, &number)) {
    overflow_uid = static_cast<uint32_t>(number);
  }
  // "inside outside count" per line; without the file, no namespace.
  if (read_small_file("/proc/self/uid_map", text, sizeof text) <= 0) return;
  const char* line = text;
  while (*line != '\0') {
    uint64_t inside = 0, outside = 0, count = 0;
    const char* cursor = parse_number(line, &inside);
    if (cursor != nullptr) cursor = parse_number(cursor, &outside);
    if (cursor != nullptr) cursor = parse_number(cursor, &count);
    if (cursor != nullptr && overflow_uid >= inside && overflow_uid - inside < count) return;
    const char* end = strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  overflow_unmapped = true;
}

bool trusted_owner(uint32_t owner) {
  if (owner == 0 || owner == geteuid()) return true;
  if (!overflow_known) learn_overflow_uid();
  return overflow_unmapped && owner == overflow_uid;
}

bool fail(TrustFailure* failure, TrustProblem problem, const char* path, uint32_t owner, int error_number) {
  failure->problem = problem;
  failure->owner = owner;
  failure->error_number = error_number;
  size_t length = strlen(path);
  if (length >= sizeof failure->path) length = sizeof failure->path - 1;
  memcpy(failure->path, path, length);
  failure->path[length] = '\0';
  if (failure->path[0] == '\0') strcpy(failure->path, "/");
  return false;
}

// Appends "/" and name to the walked path's text; false when it does not fit.
bool walk_into(char* walked, const char* name) {
  size_t length = strlen(walked);
  size_t name_length = strlen(name);
  if (length + 1 + name_length >= path_buffer_capacity) return false;
  walked[length] = '/';
  memcpy(walked + length + 1, name, name_length + 1);
  return true;
}

void walk_up(char* walked) {
  char* slash = strrchr(walked, '/');
  if (slash != nullptr) *slash = '\0';
}

bool is_shared(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

// After the walk made name in directory: whether it is now the last of
// the chain the walk records (the first it made, or one made in the last
// of them).
bool record_made(TrustedDirectory* opened, int directory, const char* name, bool in_made) {
  if (opened->made_in < 0) {
    int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    opened->made_in = copy;
    strcpy(opened->made_path, name);
    return true;
  }
  if (!in_made) return false;
  return walk_into(opened->made_path, name);
}

// The rule for one directory on the way.
bool check_directory(const struct stat& status, const char* walked, bool allow_shared, TrustFailure* failure) {
  uint32_t owner = static_cast<uint32_t>(status.st_uid);
  if (!trusted_owner(owner)) return fail(failure, trust_foreign_owner, walked, owner, 0);
  if (allow_shared || !is_shared(status)) return true;
  return fail(failure, (status.st_mode & S_IWOTH) ? trust_others_writable : trust_group_writable, walked, owner, 0);
}

bool walk_trusted_directory(const char* path, bool create_missing, bool allow_shared, TrustedDirectory* opened,
                            TrustFailure* failure);

}  // namespace

bool open_trusted_directory(const char* path, bool create_missing, bool allow_shared, TrustedDirectory* opened,
                            TrustFailure* failure) {
  opened->made_in = -1;
  opened->made_path[0] = '\0';
  if (walk_trusted_directory(path, create_missing, allow_shared, opened, failure)) return true;
  // A refused walk leaves nothing it made.
  remove_made_directories(opened);
  return false;
}

// rmdir takes only an empty directory: whatever another process has put
// there meanwhile stays, with the directories above it.
void remove_made_directories(TrustedDirectory* opened) {
  if (opened->made_in < 0) return;
  char* path = opened->made_path;
  for (;;) {
    if (unlinkat(opened->made_in, path, AT_REMOVEDIR) != 0) break;
    char* slash = strrchr(path, '/');
    if (slash == nullptr) break;
    *slash = '\0';
  }
  close(opened->made_in);
  opened->made_in = -1;
  opened->made_path[0] = '\0';
}

void forget_made_directories(TrustedDirectory* opened) {
  if (opened->made_in >= 0) close(opened->made_in);
  opened->made_in = -1;
  opened->made_path[0] = '\0';
}

namespace {

bool walk_trusted_directory(const char* path, bool create_missing, bool allow_shared, TrustedDirectory* opened,
                            TrustFailure* failure) {
  // What is left to walk, and the text of where the walk stands.
  char pending[path_buffer_capacity];
  char walked[path_buffer_capacity];
  walked[0] = '\0';
  size_t path_length = strlen(path);
  if (path[0] == '/') {
    if (path_length >= sizeof pending) return fail(failure, trust_system_error, path, 0, ENAMETOOLONG);
    memcpy(pending, path, path_length + 1);
  } else {
    if (getcwd(pending, sizeof pending) == nullptr) return fail(failure, trust_system_error, ".", 0, errno);
    size_t length = strlen(pending);
    if (length + 1 + path_length >= sizeof pending) return fail(failure, trust_system_error, path, 0, ENAMETOOLONG);
    pending[length] = '/';
    memcpy(pending + length + 1, path, path_length + 1);
  }

  // openat rather than open: musl's open follows O_CLOEXEC with an fcntl.
  int directory = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  if (directory < 0 || fstat(directory, &status) != 0) {
    int error_number = errno;
    if (directory >= 0) close(directory);
    return fail(failure, trust_system_error, "/", 0, error_number);
  }
  if (!check_directory(status, walked, allow_shared, failure)) {
    close(directory);
    return false;
  }
  int links = 0;
  size_t at = 0;
  char name[component_limit + 1];
  // Whether directory is the last one this walk made, and the one it
  // makes next continues made_path.
  bool in_made = false;
  for (;;) {
    while (pending[at] == '/') at++;
    if (pending[at] == '\0') break;
    size_t length = strcspn(pending + at, "/");
    if (length > component_limit) {
      close(directory);
      return fail(failure, trust_system_error, pending, 0, ENAMETOOLONG);
    }
    memcpy(name, pending + at, length);
    name[length] = '\0';
    at += length;
    if (strcmp(name, ".") == 0) continue;

    int next;
    bool made_here = false;
    if (strcmp(name, "..") == 0) {
      next = openat(directory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      walk_up(walked);
    } else {
      if (!walk_into(walked, name)) {
        close(directory);
        return fail(failure, trust_system_error, pending, 0, ENAMETOOLONG);
      }
      next = openat(directory, name, path_open_flags);
      if (next < 0 && errno == ENOENT) {
        if (!create_missing) {
          close(directory);
          return fail(failure, trust_missing, walked, 0, ENOENT);
        }
        // Never in another user's private directory (root running with
        // their HOME): it would stay there, theirs to trip over and not to
        // remove. One that others may write is meant to be written in.
        if (status.st_uid != geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
          close(directory);
          walk_up(walked);
          return fail(failure, trust_foreign_parent, walked, static_cast<uint32_t>(status.st_uid), 0);
        }
        mode_t mask = umask(077);
        int made = mkdirat(directory, name, 0700);
        int error_number = errno;
        umask(mask);
        if (made != 0 && error_number != EEXIST) {
          // The directory that refused is named, not the one to be made.
          close(directory);
          walk_up(walked);
          return fail(failure, trust_cannot_create, walked, 0, error_number);
        }
        if (made == 0) made_here = record_made(opened, directory, name, in_made);
        next = openat(directory, name, path_open_flags);
      }
    }
    struct stat next_status;
    if (next < 0 || fstat(next, &next_status) != 0) {
      int error_number = errno;
      if (next >= 0) close(next);
      close(directory);
      if (next < 0 && error_number == EACCES && strcmp(name, "..") != 0) {
        // Not searchable: the directory above is the one not entered.
        walk_up(walked);
        return fail(failure, trust_cannot_enter, walked, 0, error_number);
      }
      return fail(failure, trust_system_error, walked, 0, error_number);
    }
    if (S_ISLNK(next_status.st_mode)) {
      // Followed only when nobody else can change where it leads.
      char target[path_buffer_capacity];
      ssize_t target_length = -1;
      int error_number = ELOOP;
      if (!trusted_owner(static_cast<uint32_t>(next_status.st_uid))) {
        close(next);
        close(directory);
        return fail(failure, trust_foreign_link, walked, static_cast<uint32_t>(next_status.st_uid), 0);
      }
      if (++links <= link_limit) {
        target_length = readlinkat(next, "", target, sizeof target - 1);
        error_number = target_length < 0 ? errno : ENAMETOOLONG;
      }
      close(next);
      size_t rest_length = strlen(pending + at);
      if (target_length <= 0 || static_cast<size_t>(target_length) + rest_length + 1 >= sizeof pending) {
        close(directory);
        return fail(failure, trust_system_error, walked, 0, target_length == 0 ? ENOENT : error_number);
      }
      // The link's target takes the link's place in what is left.
      memmove(pending + target_length, pending + at, rest_length + 1);
      memcpy(pending, target, static_cast<size_t>(target_length));
      at = 0;
      walk_up(walked);
      if (target[0] == '/') {
        close(directory);
        walked[0] = '\0';
        directory = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || fstat(directory, &status) != 0) {
          error_number = errno;
          if (directory >= 0) close(directory);
          return fail(failure, trust_system_error, "/", 0, error_number);
        }
      }
      in_made = false;
      continue;
    }
    close(directory);
    directory = next;
    in_made = made_here;
    if (!S_ISDIR(next_status.st_mode)) {
      close(directory);
      return fail(failure, trust_system_error, walked, 0, ENOTDIR);
    }
    if (!check_directory(next_status, walked, allow_shared, failure)) {
      close(directory);
      return false;
    }
    status = next_status;
  }
  opened->descriptor = directory;
  opened->shared = is_shared(status);
  failure->problem = trust_ok;
  return true;
}

}  // namespace

namespace {

void append_text(char* text, uint64_t capacity, const char* addition) {
  size_t length = strlen(text);
  size_t addition_length = strlen(addition);
  if (length + addition_length >= capacity) addition_length = capacity - 1 - length;
  memcpy(text + length, addition, addition_length);
  text[length + addition_length] = '\0';
}

void append_owner(char* text, uint64_t capacity, const char* before, uint32_t owner) {
  char digits[decimal_text_capacity];
  append_text(text, capacity, before);
  append_text(text, capacity, unsigned_decimal_text(owner, digits));
}

}  // namespace

void describe_trust_problem(const TrustFailure& failure, char* text, uint64_t capacity) {
  text[0] = '\0';
  switch (failure.problem) {
    case trust_foreign_owner:
      append_owner(text, capacity, "owned by user ", failure.owner);
      break;
    case trust_group_writable:
      append_text(text, capacity, "writable by group without the sticky bit");
      break;
    case trust_others_writable:
      append_text(text, capacity, "writable by others without the sticky bit");
      break;
    case trust_foreign_link:
      append_owner(text, capacity, "a symbolic link owned by user ", failure.owner);
      break;
    case trust_foreign_parent:
      append_owner(text, capacity, "it belongs to user ", failure.owner);
      break;
    default:
      break;
  }
}
