// Test harness: opens of files that wait for the test. A listener of
// fanotify's permission events stands before every open of a file in one
// directory or on one mount; before it lets an open go on it can act
// (rename a file, count), or it holds the open until the test releases
// it, so that a process stands at a known step however loaded the
// machine is. Deterministic: the open that waits has resolved its name
// already, and a process's next open cannot begin before it returns.
// The same listener can stand before every read or write of a file's
// contents instead (a pre-content event, which the kernel raises before
// the bytes move), so that a process waits inside its write().
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

class Process;
struct RunResult;

class OpenListener {
 public:
  enum Scope {
    // The files directly in a directory.
    files_in_directory,
    // Every file on the mount at the place.
    files_on_mount,
    // Every file and every directory on the mount at the place.
    files_and_directories_on_mount,
    // Every read or write of the contents of a file on the mount at the
    // place, rather than its open (kernels from 6.14; not tmpfs, where
    // available() is false).
    contents_on_mount,
  };
  // decide is called on the listener's thread for each open, with a
  // read-only descriptor of the file being opened (the listener's, closed
  // afterwards): true lets the open go on, false holds it until release().
  // available() is false when the kernel has no permission events here.
  OpenListener(const std::string& place, Scope scope, std::function<bool(int file)> decide);
  // Releases what it holds.
  ~OpenListener();
  OpenListener(const OpenListener&) = delete;
  OpenListener& operator=(const OpenListener&) = delete;

  bool available() const { return group_ >= 0; }
  // Until an open is held (false if none is before hang_guard).
  bool wait_until_holding();
  // The held opens go on, and every later one without a decision.
  void release();
  // Waits for process with what is held still held: true when it ended so.
  // One that still waits at hang_guard has it released, so that it can
  // end, and false is returned.
  bool ended_while_holding(Process& process, RunResult* result);

 private:
  void allow(int file);
  void listen();

  std::function<bool(int)> decide_;
  bool released_ = false;
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable holding_;
  int group_ = -1;
  int stop_[2] = {-1, -1};
  std::thread listener_;
};

// Lets the first `free` opens of files on the mount at mount_point go on
// and holds the rest until released.
class HoldingOpens : public OpenListener {
 public:
  HoldingOpens(const std::string& mount_point, int free);
};

}  // namespace harness
