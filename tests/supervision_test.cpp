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
  EntryStream stream;
  stream.file("run", "#!/bin/sh\ntrap '' INT USR1\ntouch \"$MORVAX_TEST_COPY\"\nwhile :; do sleep 0.05; done\n", 1);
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
  // Killed when its grace was over, and the launcher ended as it did.
  EXPECT_EQ(result.status, 128 + SIGKILL) << result.err;
  EXPECT_GE(seconds, 4.5);
  EXPECT_LE(seconds, 6.0);
}

}  // namespace
