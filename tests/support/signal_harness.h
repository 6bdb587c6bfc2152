// Test harness for signals and launches: the probe in trap mode started by
// a launcher, a pseudo-terminal to start it on, and what /proc tells of a
// process's signals and sleep, so that a test sends a signal at a known
// step of a launch rather than after a guessed time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace harness {

// How the probe's trap mode writes a signal's name.
std::string signal_name(int signal_number);

// The line the probe's trap mode records for a signal sent with kill by
// sender.
std::string sent_by(int signal_number, pid_t sender);

// The program a launcher started, known by the process id in its ready
// file. If the launcher died and left it running, it is killed when this
// goes, before the directories it works in are removed.
class StartedProgram {
 public:
  StartedProgram() = default;
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  void follow(const std::string& ready_file);

 private:
  int pidfd_ = -1;
};

// The probe as a launcher that keeps its tree in TMPDIR, as
// "probe-kept": run a second time there, it unpacks nothing.
const std::string& kept_probe_launcher();

// The probe in trap mode started by probe_launcher() in a TMPDIR of its
// own; with kept_tree, by kept_probe_launcher(), run once before in that
// TMPDIR, so that the launch runs the kept tree.
struct TrappingLaunch {
  ScratchDirectory tmpdir;
  ScratchDirectory work;
  std::string record = work / "signals";
  std::unique_ptr<Process> process;
  bool ready = false;
  StartedProgram program;

  // Starts `[own-group] trap RECORD trap_arguments...` and waits until the
  // probe's handlers are in place. Unless options say otherwise, the
  // launcher starts with every signal at its default and none blocked.
  explicit TrappingLaunch(const std::vector<std::string>& trap_arguments, RunOptions options = {},
                          bool own_group = false, bool kept_tree = false);
  pid_t pid() const { return process->pid(); }
  std::vector<std::string> received() const;
};

// A pseudo-terminal. A process started with attach() as its before_exec
// leads a new session with this terminal as its controlling one and its
// process group in the foreground.
class Terminal {
 public:
  Terminal();
  ~Terminal() { hang_up(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::function<void()> attach() const;
  // Types the character of a special key (VINTR, VQUIT); false when the
  // terminal does not make signals of such keys.
  bool press(int key) const;
  // What was written to the terminal and not read yet.
  std::string output() const;
  // Closes the master side: the kernel hangs the terminal up.
  void hang_up();

 private:
  int master_ = -1;
  std::string slave_;
};

// A tree whose unpacking takes a while, for a signal to come midway: the
// executable "a" (main_script) and "zeros", 512 MiB of zeros, which pack
// to little and take long to write out. Made at tree and packed by
// `morvax COMMAND TREE -o OUTPUT --main a --level 1 OPTIONS...`; the zeros
// go from the tree again afterwards. The command's result.
RunResult pack_slow_tree(const std::string& tree, const std::string& main_script, const std::string& command,
                         const std::string& output, const std::vector<std::string>& options = {});

// Once process, extracting such a tree into directory, writes its zeros,
// sends it SIGTERM; fails unless the zeros were still being written then
// (held open, the file keeps the size it reached after its removal).
testing::AssertionResult interrupt_while_writing_zeros(Process& process, const std::string& directory);

// Waits until the process sleeps in nanosleep or clock_nanosleep (its
// main thread, as /proc/PID/syscall shows it); false when it ends or
// hang_guard passes first.
bool wait_until_sleeping(pid_t pid);

// Waits until the process has taken signal_number: the signal is pending
// no more, or the process has ended. False when hang_guard passes first.
bool wait_until_taken(pid_t pid, int signal_number);

}  // namespace harness
