#include "base/detached_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/signals.h"

namespace {

void cut_off_from_launch() {
  // Nothing it gets can end it from here on but SIGKILL (or a fault of its
  // own, which the kernel delivers whatever the mask).
  for (int signal_number = 1; signal_number <= last_signal; signal_number++) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      (void)set_signal_action(signal_number, ignoring_action());
    }
  }
  const SignalSet every = ~SignalSet{0};
  restore_signal_mask(&every);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++) {
    if (null < 0) {
      (void)close(stream);
    } else if (null != stream) {
      (void)dup2(null, stream);
    }
  }
  if (null > STDERR_FILENO) (void)close(null);
}

}  // namespace

// _Fork: the launcher has no threads and no handlers to run around a fork,
// and musl's fork would add a kilobyte and a half of its own.
DetachedStart start_detached_process() {
  pid_t middle = _Fork();
  if (middle < 0) return detached_failed;
  if (middle == 0) {
    if (setsid() < 0) _exit(1);
    pid_t detached = _Fork();
    if (detached != 0) _exit(detached < 0 ? 1 : 0);
    cut_off_from_launch();
    return detached_here;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return detached_failed;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? detached_started : detached_failed;
}
