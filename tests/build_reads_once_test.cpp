// `morvax build` reads its payload through one descriptor: the check, the
// digest stored in the launcher and the bytes copied into it are the same
// bytes, even when a build tool replaces the payload file meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/open_listener.h"

namespace {

using harness::EntryStream;

TEST(BuildReadsOnce, ALauncherCarriesTheBlockItsCheckReadThoughThePayloadIsReplacedMeanwhile) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per launch");
    harness::Sandbox sandbox;
    const std::string directory = sandbox.scratch / "in";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string payload = directory + "/app.payload";
    // The payload and its replacements: each a block a launch runs, each
    // with another program, another size and another digest.
    auto block_saying = [](int n) {
      return harness::block_of(EntryStream().file("main", "#!/bin/sh\necho " + std::string(n + 1, 'a' + n) + "\n", 1));
    };
    harness::write_file(payload, block_saying(0));
    std::vector<std::string> replacements;
    for (int n = 1; n <= 8; n++) {
      replacements.push_back(sandbox.scratch / ("next-" + std::to_string(n)));
      harness::write_file(replacements.back(), block_saying(n));
    }
    harness::RunResult built;
    // Before it lets an open of a regular file in the directory go on, the
    // listener renames the next replacement over the payload: each later
    // open of the name finds another file.
    std::atomic<int> opens{0};
    {
      size_t next = 0;
      harness::OpenListener listener(directory, harness::OpenListener::files_in_directory, [&](int file) {
        struct stat status;
        if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
          opens++;
          if (next < replacements.size()) std::rename(replacements[next++].c_str(), payload.c_str());
        }
        return true;
      });
      if (!listener.available()) GTEST_SKIP() << "no fanotify permission events here";
      std::vector<std::string> arguments = {"build", payload, "-o", sandbox.scratch / "app"};
      if (cached) arguments.push_back("--cached");
      built = harness::morvax(arguments);
    }
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(opens.load(), 1) << "the payload is opened once";
    harness::RunOptions options;
    options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
    harness::RunResult launched = sandbox.launch(sandbox.scratch / "app", options);
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(launched.out, "a\n") << "the block the check read, the first open's";
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

}  // namespace
