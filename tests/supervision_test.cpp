// The grace period after an interrupt, in every way a launch can have one:
// the default of five seconds, one the builder chose, none where the
// signals are transparent and no grace is given. Each is shown by the
// order of events, never by a window of time: a program that is killed
// went on waiting well past the grace (or for ever), and one that ends by
// itself outlived a grace that would have cut it off. Measured on the
// monotonic clock, a grace can only end late on a loaded machine, never
// early, so the time from the interrupt to the kill is bounded from below
// only. Other signals arriving meanwhile neither shorten nor lengthen it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;
using Clock = std::chrono::steady_clock;

// All the launches of the table run at once, so the table takes as long
// as its longest case.
TEST(RunSignals, TheGracePeriodEndsInAKillOnlyWhereOneApplies) {
  struct Case {
    const char* what;
    std::vector<std::string> build;
    int signal_number;
    // What the program does once it has written what it got: it ends by
    // itself with 7 after that, unless it is killed first.
    const char* after;
    int status;
    const char* out;
    double at_least;     // seconds from the interrupt to the end of the launch
    bool flood = false;  // SIGUSR1, which the program ignores, a hundred times a second meanwhile
  };
  // A program that outlives its grace waits for ever, or 300 sleeps of
  // 50 ms (15 s or more on any machine) where a grace that other signals
  // lengthened would let it end by itself; one that ends by itself does so
  // after a grace that would wrongly have applied.
  const Case cases[] = {
      {"relayed, the default grace", {}, SIGTERM, "exec sleep 1000", 128 + SIGKILL, "int\n", 5.0},
      {"relayed, the default grace, other signals arriving",
       {},
       SIGTERM,
       "i=0; while [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; exit 7",
       128 + SIGKILL,
       "int\n",
       5.0,
       true},
      // Well before the default: a program that would end by itself 4 s
      // after the interrupt is killed.
      {"relayed, --grace 1", {"--grace", "1"}, SIGTERM, "sleep 4; exit 7", 128 + SIGKILL, "int\n", 1.0},
      // Longer than the default: a program that ends 8 s after the
      // interrupt is not killed.
      {"relayed, --grace 30", {"--grace", "30"}, SIGTERM, "sleep 8; exit 7", 7, "int\n", 8.0},
      {"transparent, --grace 1",
       {"--signals", "transparent", "--grace", "1"},
       SIGTERM,
       "exec sleep 1000",
       128 + SIGKILL,
       "term\n",
       1.0},
      {"transparent, --grace 1, SIGINT",
       {"--signals", "transparent", "--grace", "1"},
       SIGINT,
       "exec sleep 1000",
       128 + SIGKILL,
       "int\n",
       1.0},
      // Transparent without a grace: the service manager's to enforce.
      {"transparent, no --grace", {"--signals", "transparent"}, SIGTERM, "sleep 8; exit 7", 7, "term\n", 8.0},
      // Not an interrupt: a service reloads on it, and no grace period starts.
      {"transparent, --grace 1, SIGHUP",
       {"--signals", "transparent", "--grace", "1"},
       SIGHUP,
       "sleep 3; exit 7",
       7,
       "hup\n",
       3.0},
  };
  struct Launch {
    harness::Sandbox sandbox;
    std::unique_ptr<harness::Process> process;
    Clock::time_point interrupted;
    RunResult result;
    double seconds = 0;
  };
  std::vector<std::unique_ptr<Launch>> launches;
  for (const Case& c : cases) {
    auto launch = std::make_unique<Launch>();
    const std::string ready = launch->sandbox.scratch / "ready";
    // Writes what it got, once, and carries on; it ignores SIGUSR1.
    EntryStream stream;
    stream.file("service",
                "#!/bin/sh\n"
                "got=\n"
                "trap 'echo term; got=1' TERM\n"
                "trap 'echo int; got=1' INT\n"
                "trap 'echo hup; got=1' HUP\n"
                "trap '' USR1\n"
                "touch '" +
                    ready +
                    "'\n"
                    "while [ -z \"$got\" ]; do sleep 0.05; done\n"
                    "trap '' TERM INT HUP\n" +
                    c.after + "\n",
                1);
    const std::string launcher = launch->sandbox.launcher(harness::block_of(stream), "service", c.build);
    RunOptions options;
    options.env["TMPDIR"] = launch->sandbox.tmp;
    launch->process = std::make_unique<harness::Process>(launcher, options);
    launches.push_back(std::move(launch));
  }
  for (size_t i = 0; i < launches.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(harness::wait_for_file(launches[i]->sandbox.scratch / "ready"));
  }
  for (size_t i = 0; i < launches.size(); i++) {
    launches[i]->interrupted = Clock::now();
    launches[i]->process->signal(cases[i].signal_number);
  }
  std::atomic<bool> ended{false};
  std::thread flooder([&] {
    while (!ended) {
      for (size_t i = 0; i < launches.size(); i++) {
        if (cases[i].flood) launches[i]->process->signal(SIGUSR1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (size_t i = 0; i < launches.size(); i++) {
    // Each wait takes until the launch ends: the later ones are long over.
    Launch& launch = *launches[i];
    launch.result = launch.process->wait();
    launch.seconds = std::chrono::duration<double>(Clock::now() - launch.interrupted).count();
  }
  ended = true;
  flooder.join();
  for (size_t i = 0; i < launches.size(); i++) {
    const Case& c = cases[i];
    const Launch& launch = *launches[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(launch.result.status, c.status) << launch.result.err;
    // One signal reached the program, once, as itself or as an interrupt.
    EXPECT_EQ(launch.result.out, c.out);
    EXPECT_EQ(launch.result.err, "");
    EXPECT_GE(launch.seconds, c.at_least);
    EXPECT_TRUE(launch.sandbox.tmp_contents().empty());
  }
}

}  // namespace
