#include "launcher/child.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/report.h"
#include "base/signals.h"
#include "launcher/signal_relay.h"
#include "paths/environment.h"
#include "paths/program_location.h"
#include "payload/unpack.h"
#include "payload/unpack_rules.h"

namespace {

constexpr int exec_attempts = 10;
constexpr long busy_retry_nanoseconds = 100000000;

// The error of a failed execv, written by the child of vfork: the child
// shares the launcher's memory until execv succeeds or it exits, and the
// launcher resumes only after one or the other, so it finds the error here
// without a pipe between them.
volatile int child_exec_error = 0;

int program_directory = -1;
const char* program_name = nullptr;

// Runs in the child of vfork: it writes nothing of the launcher's but
// child_exec_error (and the errno of the failing calls).
[[noreturn]] void run_in_child(char** argv) {
  restore_original_signal_state();
  if (program_directory >= 0) {
    (void)syscall(SYS_execveat, program_directory, program_name, argv, environ, 0);
    // Kernels before 3.19 start it by its path.
    if (errno == ENOSYS) execv(main_executable_path, argv);
  } else {
    execv(main_executable_path, argv);
  }
  child_exec_error = errno != 0 ? errno : EIO;
  _exit(127);
}

// One attempt. Returns 0 once the program runs (*pid set, the signals left
// blocked), else the error of the execv, or -1 with *fork_error set when no
// child could be made.
int try_start(char** argv, pid_t* pid, int* fork_error) {
  // No handler may run in the child before it has its original signal
  // state back; from here on, the supervision takes every signal and the
  // program's end from the kernel itself.
  // The program's end (SIGCHLD) is blocked in the same call.
  SignalSet old_mask;
  const SignalSet blocked = handled_signals() | signal_bit(SIGCHLD);
  (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, &old_mask, sizeof blocked);
  if (interrupting_signal == 0) interrupting_signal = signal_before_start();
  if (interrupting_signal != 0) {
    restore_signal_mask(&old_mask);
    fatal_interrupted();
  }
  child_exec_error = 0;
  // vfork spares copying the launcher's page tables and the copy-on-write
  // faults after them, the larger part of what starting the child costs.
  pid_t child = vfork();
  if (child == 0) run_in_child(argv);
  int vfork_error = errno;
  if (child < 0) {
    restore_signal_mask(&old_mask);
    *fork_error = vfork_error;
    return -1;
  }
  // The child has executed the program or given up by now.
  int exec_error = child_exec_error;
  if (exec_error != 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    restore_signal_mask(&old_mask);
    return exec_error;
  }
  *pid = child;
  return 0;
}

// The kernel reads at most this much of a "#!" line (BINPRM_BUF_SIZE).
constexpr size_t script_head_capacity = 256;

// After an exec that failed with ENOENT: the interpreter that the main
// program's "#!" line names, copied into text, when the program is there,
// begins so, and that interpreter is not there itself (the kernel says
// ENOENT for a missing interpreter as for a missing program). Runs in the
// launcher, after the child of vfork has ended.
bool find_missing_interpreter(char* text, size_t capacity) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int file = program_directory >= 0 ? openat(program_directory, program_name, flags)
                                    : openat(AT_FDCWD, main_executable_path, flags);
  if (file < 0) return false;
  char head[script_head_capacity];
  ssize_t got;
  do {
    got = read(file, head, sizeof head);
  } while (got < 0 && errno == EINTR);
  close(file);
  if (got < 2 || head[0] != '#' || head[1] != '!') return false;
  size_t at = 2;
  const size_t length = static_cast<size_t>(got);
  while (at < length && (head[at] == ' ' || head[at] == '\t')) at++;
  size_t end = at;
  while (end < length && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\0') end++;
  if (end == at || end - at >= capacity) return false;
  memcpy(text, head + at, end - at);
  text[end - at] = '\0';
  // A relative interpreter is looked up from the working directory, which
  // the launcher shares with the child.
  return faccessat(AT_FDCWD, text, F_OK, 0) != 0 && errno == ENOENT;
}

}  // namespace

char** prepare_program_start(char** argv) {
  // The launch read its own path before anything else.
  size_t directory_length = directory_name_length(own_executable_link);
  if (directory_length > 0) {
    set_environment_value_prefix("MORVAX_ONEFILE_DIRECTORY", own_executable_link, directory_length);
  } else {
    set_environment_value("MORVAX_ONEFILE_DIRECTORY", ".");
  }
  set_environment_value("MORVAX_ORIGINAL_ARGV0", argv[0] != nullptr ? argv[0] : "");

  // The program's argument vector is the launcher's own with argv[0]
  // replaced; started with an empty argv, it still gets the path.
  static char* path_only[2] = {nullptr, nullptr};
  if (argv[0] == nullptr) argv = path_only;
  argv[0] = own_executable_link;
  return argv;
}

void start_program_through(int directory, const char* name) {
  program_directory = directory;
  program_name = name;
}

pid_t start_program(char** argv) {
  // A main program still open for writing elsewhere (by a process that
  // forked while it was being written) is busy for a moment: wait, retry.
  // The launcher sleeps here, not the child, so signals are handled.
  int exec_error = 0;
  for (int attempt = 0; attempt < exec_attempts; attempt++) {
    int fork_error = 0;
    pid_t pid = 0;
    exec_error = try_start(argv, &pid, &fork_error);
    if (exec_error == 0) return pid;
    if (exec_error == -1) {
      prepare_failure_exit();
      report_errno("Error, couldn't launch child (fork)", fork_error);
      exit_launch_failure();
    }
    if (exec_error != ETXTBSY) break;
    struct timespec pause = {0, busy_retry_nanoseconds};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR && interrupting_signal == 0) {
    }
  }
  if (interrupting_signal != 0) fatal_interrupted();
  prepare_failure_exit();
  static char interpreter[script_head_capacity];
  if (exec_error == ENOENT && find_missing_interpreter(interpreter, sizeof interpreter)) {
    fatal_error_naming("Error, couldn't launch child (exec): the main program's interpreter '", interpreter,
                       "' does not exist", exec_error);
  }
  report_errno(refusal_wording(refusal_program_start).before, exec_error);
  exit_launch_failure();
}
