// The listing iterator of base/directory_identity.h, which the cache
// record, the leftover sweep and the removal walk read directories with:
// every name once whatever the buffer holds a read, never "." or "..", a
// failed read told apart from the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "base/directory_identity.h"
#include "tests/support/launcher_harness.h"

namespace {

TEST(DirectoryListing, EveryNameOnceThroughAnyBufferAndAFailureSaysWhy) {
  harness::ScratchDirectory scratch;
  const std::string directory = scratch / "listed";
  std::filesystem::create_directories(directory + "/a subdirectory");
  std::map<std::string, int> expected = {{"a subdirectory", 1}};
  for (int i = 0; i < 300; i++) {
    const std::string name = std::string(1 + i % 40, 'n') + std::to_string(i);
    harness::write_file(directory + "/" + name, "");
    expected[name] = 1;
  }
  // 128 bytes hold one entry or two a read, 8 KiB some hundred.
  for (size_t size : {size_t{128}, size_t{8192}}) {
    SCOPED_TRACE(size);
    int listed = open(directory.c_str(), directory_open_flags);
    ASSERT_GE(listed, 0);
    alignas(DirectoryEntry) char buffer[8192];
    DirectoryListing listing;
    start_directory_listing(&listing, listed, buffer, size);
    std::map<std::string, int> seen;
    while (const DirectoryEntry* entry = next_directory_entry(&listing)) seen[entry->d_name]++;
    EXPECT_EQ(listing.error, 0);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(next_directory_entry(&listing), nullptr) << "the end stays the end";
    close(listed);
  }
  int file = open((directory + "/n0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  alignas(DirectoryEntry) char buffer[1024];
  DirectoryListing listing;
  start_directory_listing(&listing, file, buffer, sizeof buffer);
  EXPECT_EQ(next_directory_entry(&listing), nullptr);
  EXPECT_EQ(listing.error, ENOTDIR);
  close(file);
}

}  // namespace
