// `morvax build` reads its payload through one descriptor: the check, the
// digest stored in the launcher and the bytes copied into it are the same
// bytes, even when a build tool replaces the payload file meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

using harness::EntryStream;

// Every open of a regular file in one directory waits for this listener
// (fanotify's permission events): before it lets an open go on, it renames
// the next of its replacements over the payload, so that each later open
// of the name finds another file. Deterministic: the open that waits has
// resolved its name already, and the next cannot begin before it returns.
class ReplacingOnOpen {
 public:
  // False from available() when the kernel has no permission events here.
  ReplacingOnOpen(const std::string& directory, std::string payload, std::vector<std::string> replacements)
      : payload_(std::move(payload)), replacements_(std::move(replacements)) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group_ < 0) return;
    if (fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, directory.c_str()) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      close(group_);
      group_ = -1;
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  ~ReplacingOnOpen() {
    if (group_ < 0) return;
    (void)!write(stop_[1], "x", 1);
    listener_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(group_);
  }
  bool available() const { return group_ >= 0; }
  // How many opens of a regular file in the directory it let through.
  int opens() const { return opens_; }

 private:
  void listen() {
    alignas(fanotify_event_metadata) char buffer[4096];
    size_t next = 0;
    for (;;) {
      pollfd waiting[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(waiting, 2, -1) < 0) continue;
      if (waiting[1].revents != 0) return;
      ssize_t got = read(group_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got)) {
        if (event->fd < 0) continue;
        struct stat status;
        if (fstat(event->fd, &status) == 0 && S_ISREG(status.st_mode)) {
          opens_++;
          if (next < replacements_.size()) std::rename(replacements_[next++].c_str(), payload_.c_str());
        }
        fanotify_response response = {event->fd, FAN_ALLOW};
        (void)!write(group_, &response, sizeof response);
        close(event->fd);
      }
    }
  }

  std::string payload_;
  std::vector<std::string> replacements_;
  int group_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> opens_{0};
  std::thread listener_;
};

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
    int opens = 0;
    {
      ReplacingOnOpen listener(directory, payload, replacements);
      if (!listener.available()) GTEST_SKIP() << "no fanotify permission events here";
      std::vector<std::string> arguments = {"build", payload, "-o", sandbox.scratch / "app"};
      if (cached) arguments.push_back("--cached");
      built = harness::morvax(arguments);
      opens = listener.opens();
    }
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(opens, 1) << "the payload is opened once";
    harness::RunOptions options;
    options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
    harness::RunResult launched = sandbox.launch(sandbox.scratch / "app", options);
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(launched.out, "a\n") << "the block the check read, the first open's";
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

}  // namespace
