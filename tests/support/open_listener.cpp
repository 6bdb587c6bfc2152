/*
 * Runs a fanotify listener on its own thread that answers permission events for the opens, or
 * content accesses, at one place. The constructor makes the group, marks the place and starts
 * listen(). listen() waits on the group and on a stop pipe, and passes each event's descriptor to
 * decide_ under mutex_. An event that is let through gets FAN_ALLOW and its descriptor closed; a
 * held one waits in held_ until release() allows it. The destructor releases, signals the pipe,
 * joins the thread and closes the descriptors.
 */
#include "tests/support/open_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#ifndef FAN_PRE_ACCESS
// Linux 6.14's pre-content event, for older headers.
#define FAN_PRE_ACCESS 0x00100000
#endif

#include "tests/support/launcher_harness.h"

namespace harness {

OpenListener::OpenListener(const std::string& place, Scope scope, std::function<bool(int file)> decide)
    : decide_(std::move(decide)) {
  const bool contents = scope == contents_on_mount;
  // FAN_PRE_ACCESS needs the pre-content class. O_RDONLY is why decide sees read-only descriptors.
  group_ = fanotify_init((contents ? FAN_CLASS_PRE_CONTENT : FAN_CLASS_CONTENT) | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (group_ < 0) return;
  const unsigned int flags = FAN_MARK_ADD | (scope == files_in_directory ? 0 : FAN_MARK_MOUNT);
  const uint64_t events = contents ? FAN_PRE_ACCESS
                                   : FAN_OPEN_PERM | (scope == files_in_directory ? FAN_EVENT_ON_CHILD : 0) |
                                         (scope == files_and_directories_on_mount ? FAN_ONDIR : 0);
  // On any failure group_ ends as -1, so available() is false and the destructor does nothing.
  if (fanotify_mark(group_, flags, events, AT_FDCWD, place.c_str()) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    close(group_);
    group_ = -1;
    return;
  }
  listener_ = std::thread([this] { listen(); });
}

OpenListener::~OpenListener() {
  if (group_ < 0) return;
  // Held opens are answered before the thread stops, so no process stays blocked on an event
  // nobody will answer.
  release();
  (void)!write(stop_[1], "x", 1);
  listener_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(group_);
}

bool OpenListener::wait_until_holding() {
  std::unique_lock<std::mutex> lock(mutex_);
  return holding_.wait_for(lock, hang_guard, [this] { return !held_.empty(); });
}

void OpenListener::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  for (int file : held_) allow(file);
  held_.clear();
}

bool OpenListener::ended_while_holding(Process& process, RunResult* result) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool released = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // released is set only when hang_guard passes before the process ends.
    if (!changed.wait_for(lock, hang_guard, [&] { return ended; })) {
      released = true;
      release();
    }
  });
  *result = process.wait();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
  changed.notify_all();
  guard.join();
  return !released;
}

void OpenListener::allow(int file) {
  fanotify_response response = {file, FAN_ALLOW};
  (void)!write(group_, &response, sizeof response);
  close(file);
}

void OpenListener::listen() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd waiting[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A failed poll, such as one broken by a signal, is simply retried.
    if (poll(waiting, 2, -1) < 0) continue;
    if (waiting[1].revents != 0) return;
    ssize_t got = read(group_, buffer, sizeof buffer);
    if (got <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
      if (event->fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Once released_ is set, decide_ is no longer called and every event is allowed.
      if (released_ || decide_(event->fd)) {
        allow(event->fd);
      } else {
        held_.push_back(event->fd);
        holding_.notify_all();
      }
    }
  }
}

HoldingOpens::HoldingOpens(const std::string& mount_point, int free)
    : OpenListener(mount_point, files_on_mount, [free, allowed = 0](int) mutable { return allowed++ < free; }) {}

}  // namespace harness
