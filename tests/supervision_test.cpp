// The grace period after an interrupt is measured, not counted: other
// signals arriving meanwhile neither shorten nor lengthen it.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/launcher_harness.h"

namespace {

using harness::EntryStream;
using Clock = std::chrono::steady_clock;

TEST(Supervision, TheGracePeriodLastsFiveSecondsWhateverElseArrives) {
  harness::Sandbox sandbox;
  // Ignores the interrupt it is sent, and SIGUSR1, which reaches it as itself.
  // It ends by itself with 3 after 300 sleeps of 50 ms (15 s or more on any
  // machine): a grace period that the other signals lengthened would let it.
  EntryStream stream;
  stream.file("run",
              "#!/bin/sh\ntrap '' INT USR1\ntouch \"$MORVAX_TEST_COPY\"\n"
              "i=0\nwhile [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\nexit 3\n",
              1);
  std::string launcher = sandbox.launcher(harness::block_of(stream));
  harness::Process launch(launcher, [&] {
    harness::RunOptions options;
    options.env["TMPDIR"] = sandbox.tmp;
    options.env["MORVAX_TEST_COPY"] = sandbox.copy;
    return options;
  }());
  ASSERT_TRUE(harness::wait_for_file(sandbox.copy));
  const Clock::time_point interrupted = Clock::now();
  launch.signal(SIGTERM);
  // SIGUSR1 a hundred times a second until the launcher has ended.
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    while (!ended) {
      launch.signal(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  harness::RunResult result = launch.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
  ended = true;
  sender.join();
  // Killed when its grace was over, before its own end, and the launcher
  // ended as it did. The grace is measured, so no signal shortens it either.
  EXPECT_EQ(result.status, 128 + SIGKILL) << result.err;
  EXPECT_GE(seconds, 4.5);
}

}  // namespace
