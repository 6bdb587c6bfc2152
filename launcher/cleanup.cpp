#include "launcher/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "launcher/launch_state.h"

namespace {

constexpr int forwarded_signal_numbers[3] = {SIGINT, SIGQUIT, SIGTERM};
struct sigaction original_actions[3];
struct sigaction original_child_action;
bool child_action_changed = false;
sigset_t original_mask;

// The child's wait status once a poll or the main wait has reaped it.
volatile sig_atomic_t child_wait_status = 0;
volatile sig_atomic_t child_status_known = 0;

constexpr long grace_interval_nanoseconds = 200000000;
constexpr long grace_limit_seconds = 5;

void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// perror without stdio: the handler may have interrupted a stdio call.
void write_error_line(const char* label, int error_number) {
  const char* description = strerrordesc_np(error_number);
  write_text(label);
  write_text(": ");
  write_text(description != nullptr ? description : "Unknown error");
  write_text("\n");
}

// Sends a signal to the child unless it has been reaped. Sending and reaping
// both happen with the three signals blocked, so a nested clean-up cannot
// reap the child between the read of child_pid and the kill.
void signal_child(int signal_number) {
  sigset_t old_mask;
  block_forwarded_signals(&old_mask);
  pid_t pid = child_pid;
  if (pid != 0) (void)kill(pid, signal_number);
  restore_signal_mask(&old_mask);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

void block_forwarded_signals(sigset_t* old_mask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : forwarded_signal_numbers) sigaddset(&blocked, signal_number);
  (void)sigprocmask(SIG_BLOCK, &blocked, old_mask);
}

void restore_signal_mask(const sigset_t* old_mask) {
  (void)sigprocmask(SIG_SETMASK, old_mask, nullptr);
}

void install_signal_forwarding() {
  (void)sigprocmask(SIG_BLOCK, nullptr, &original_mask);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = forward_signal;
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait must see EINTR
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; i++) (void)sigaction(forwarded_signal_numbers[i], &action, &original_actions[i]);

  // An ignored SIGCHLD, inherited from whoever started the launcher, would
  // make the kernel reap the child on its own and lose its exit status.
  struct sigaction child_action;
  if (sigaction(SIGCHLD, nullptr, &child_action) == 0 && child_action.sa_handler == SIG_IGN) {
    original_child_action = child_action;
    memset(&child_action, 0, sizeof child_action);
    child_action.sa_handler = SIG_DFL;
    sigemptyset(&child_action.sa_mask);
    child_action_changed = sigaction(SIGCHLD, &child_action, nullptr) == 0;
  }
}

void restore_original_signal_state() {
  for (int i = 0; i < 3; i++) (void)sigaction(forwarded_signal_numbers[i], &original_actions[i], nullptr);
  if (child_action_changed) (void)sigaction(SIGCHLD, &original_child_action, nullptr);
  restore_signal_mask(&original_mask);
}

void forward_signal(int signal_number, siginfo_t* info, void* context) {
  (void)signal_number;
  (void)context;
  int saved_errno = errno;
  cleanup(info == nullptr || info->si_code != SI_KERNEL);
  errno = saved_errno;
}

int poll_child() {
  sigset_t old_mask;
  block_forwarded_signals(&old_mask);
  int result = 1;
  pid_t pid = child_pid;
  if (pid != 0) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      child_wait_status = status;
      child_status_known = 1;
      child_pid = 0;
    } else if (reaped < 0 && errno == ECHILD) {
      child_pid = 0;
    } else if (reaped < 0) {
      write_error_line("waitpid", errno);
      result = -1;
    } else {
      result = 0;
    }
  }
  restore_signal_mask(&old_mask);
  return result;
}

int reap_child() {
  sigset_t old_mask;
  block_forwarded_signals(&old_mask);
  pid_t pid = child_pid;
  if (pid != 0) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      child_wait_status = status;
      child_status_known = 1;
    }
    child_pid = 0;
  }
  int result = child_status_known ? static_cast<int>(child_wait_status) : -1;
  restore_signal_mask(&old_mask);
  return result;
}

void cleanup(bool send_interrupt) {
  if (child_pid != 0) {
    if (send_interrupt) signal_child(SIGINT);
    int polled = poll_child();
    if (polled == 0) {
      // The grace period is counted in intervals, not measured: a sleep cut
      // short by a signal still counts as a whole one.
      long seconds = 0;
      long nanoseconds = 0;
      for (;;) {
        polled = poll_child();
        if (polled != 0) break;
        struct timespec interval = {0, grace_interval_nanoseconds};
        (void)nanosleep(&interval, nullptr);
        nanoseconds += grace_interval_nanoseconds;
        if (nanoseconds >= 1000000000) {
          seconds += 1;
          nanoseconds -= 1000000000;
        }
        if (seconds >= grace_limit_seconds) {
          polled = 0;
          break;
        }
      }
    }
    // Still running, or the poll failed: kill it. The main wait reaps it.
    if (polled != 1) signal_child(SIGKILL);
  }
  if (cleanup_removes_directory) remove_target_directory();
}

void remove_target_directory() {
  sigset_t old_mask;
  block_forwarded_signals(&old_mask);
  int state = target_directory_state;
  target_directory_state = target_directory_abandoned;
  restore_signal_mask(&old_mask);
  if (state == target_directory_created) (void)remove_directory_tree(target_directory);
}

// Works relative to directory descriptors and walks the tree without
// recursion: it descends into the first non-empty subdirectory it meets,
// and climbs back through ".." once a directory is empty, listing the parent
// again from its start. So it needs neither a path buffer nor stack depth
// proportional to the tree, and is safe inside the signal handler.
int remove_directory_tree(const char* path) {
  int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return -1;
  int depth = 0;
  alignas(struct dirent64) char listing[8192];
  for (;;) {
    bool descended = false;
    while (!descended) {
      ssize_t length = getdents64(directory, listing, sizeof listing);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) {
        close(directory);
        return -1;
      }
      if (length == 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(listing + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat status;
          if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            close(directory);
            return -1;
          }
          is_directory = S_ISDIR(status.st_mode);
        }
        if (!is_directory) {
          if (unlinkat(directory, name, 0) != 0) {
            close(directory);
            return -1;
          }
          continue;
        }
        if (unlinkat(directory, name, AT_REMOVEDIR) == 0) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) {
          close(directory);
          return -1;
        }
        int below = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(directory);
        if (below < 0) return -1;
        directory = below;
        depth += 1;
        descended = true;
        break;
      }
    }
    if (descended) continue;
    // Everything below this directory is gone.
    if (depth == 0) {
      close(directory);
      (void)rmdir(path);
      return 0;
    }
    int above = openat(directory, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(directory);
    if (above < 0) return -1;
    directory = above;
    depth -= 1;
  }
}
