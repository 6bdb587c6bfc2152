#include "launcher/child.h"

#include <libgen.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/cleanup.h"
#include "launcher/launch_state.h"
#include "launcher/report.h"
#include "paths/program_location.h"
#include "payload/reader.h"
#include "payload/unpack.h"

namespace {

char launcher_directory[4097];

constexpr int exec_attempts = 10;
constexpr useconds_t busy_retry_microseconds = 100000;

// Runs in the child of vfork: it shares the launcher's memory until execv
// succeeds or it exits, while the launcher waits. So it changes nothing the
// launcher still needs (argv[0] and the signal actions are its own to change;
// errno is the launcher's but read by nobody after this), and it ends with
// _exit, never exit.
[[noreturn]] void run_in_child(char** argv) {
  restore_original_signal_state();
  if (own_executable_link[0] == '\0') fill_own_executable_link();
  // Started with an empty argv, the child still gets its own path as argv[0].
  char* path_only[2] = {own_executable_link, nullptr};
  if (argv[0] == nullptr) argv = path_only;
  argv[0] = own_executable_link;
  int error_number = 0;
  for (int attempt = 0; attempt < exec_attempts; attempt++) {
    execv(main_executable_path, argv);
    error_number = errno;
    // Another process may still hold the file open for writing for a
    // moment (one that forked while it was being written): wait, retry.
    if (error_number != ETXTBSY) break;
    usleep(busy_retry_microseconds);
  }
  report_errno("Error, couldn't launch child (exec)", error_number);
  _exit(2);
}

// Waits until the child has ended without reaping it, so that child_pid
// keeps naming a process that cannot be recycled; reap_child then reaps and
// clears child_pid with the signals blocked. A clean-up in the signal
// handler therefore never signals a reaped process id. Returns false when
// the wait fails for another reason than a signal or a reaped child.
bool wait_for_child_end() {
  for (;;) {
    pid_t pid = child_pid;
    if (pid == 0) return true;
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return true;
    return false;
  }
}

// Without its own path (no /proc mounted) the launcher ends with abort, as
// get_program_path would; the unpacked directory goes first.
void abort_unless_own_path_readable() {
  if (try_fill_own_executable_link()) return;
  remove_target_directory();
  abort();
}

}  // namespace

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 2;
}

int launch_child(char** argv) {
  stop_payload_reader();
  finish_unpacking();

  abort_unless_own_path_readable();
  copy_bounded(launcher_directory, get_program_path(), sizeof launcher_directory);
  setenv("MORVAX_ONEFILE_DIRECTORY", dirname(launcher_directory), 1);
  setenv("MORVAX_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "", 1);

  // No handler may run in the child before it has its original signal
  // state back, and none in the parent before child_pid is set.
  sigset_t old_mask;
  block_forwarded_signals(&old_mask);
  // vfork spares copying the launcher's page tables and the copy-on-write
  // faults after them, the larger part of what starting the child costs:
  // the child only restores its signal state and calls execv.
  pid_t pid = vfork();
  if (pid == 0) run_in_child(argv);
  if (pid < 0) {
    int error_number = errno;
    restore_signal_mask(&old_mask);
    cleanup(false);
    report_errno("Error, couldn't launch child (fork)", error_number);
    exit(2);
  }
  child_pid = pid;
  restore_signal_mask(&old_mask);

  int result = 2;
  if (wait_for_child_end()) {
    int wait_status = reap_child();
    if (wait_status != -1) result = exit_status_of(wait_status);
  }
  cleanup(false);
  return result;
}
