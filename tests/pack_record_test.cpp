// What pack records of how it made a block (the morvax version and the
// compression level), read back by list, and never by a launcher.
#include "cli/pack_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

using harness::EntryStream;
using harness::RunResult;

// Returns the first line of text that starts with start (rfind at position 0 is a prefix test), or
// an empty string when none does, so a missing line fails the comparison instead of throwing.
std::string line_with(const std::string& text, const std::string& start) {
  for (const std::string& line : harness::lines_of(text)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

TEST(PackRecord, ListSaysTheVersionAndLevelOrUnknownAndLaunchersRunWhateverFollowsTheFrame) {
  harness::ScratchDirectory scratch;
  std::string version = harness::morvax({"--version"}).out;
  ASSERT_EQ(version.rfind("morvax ", 0), 0u);
  // Drops the seven characters of "morvax " and the last character of the output, leaving the bare
  // version that list is expected to show.
  version = version.substr(7, version.size() - 8);
  std::filesystem::create_directories(scratch / "tree");
  harness::write_file(scratch / "tree/app", "#!/bin/sh\necho ran\n", 0755);
  const EntryStream stream = EntryStream().file("app", "#!/bin/sh\necho ran\n", 1);
  // The low four bytes hold the constant and the high four hold the length 8, which matches the
  // eight bytes of "othrdata" that follow, so list has to step over this whole frame to reach the
  // record behind it.
  std::string skippable_other = harness::u64_le(0x184D2A5Eull | (8ull << 32)) + "othrdata";

  struct Case {
    const char* what;
    std::string payload;  // written by the case
    std::string version;  // "" for unknown
    int level;            // 0 for unknown
  };
  ASSERT_EQ(harness::morvax({"pack", scratch / "tree", "-o", scratch / "packed.payload", "--level", "3"}).status, 0);
  harness::write_file(scratch / "old.payload", harness::block_of(stream));
  const std::string frame = harness::compress_frame(stream.terminated());
  // The record for level 7 comes after the unrelated frame; the case still expects the running
  // version, so the record is found past it.
  harness::write_file(scratch / "among.payload", harness::make_block(frame + skippable_other + pack_record_frame(7)));
  const Case cases[] = {
      {"packed", scratch / "packed.payload", version, 3},
      {"a block made before pack recorded it", scratch / "old.payload", "", 0},
      {"the record after another skippable frame", scratch / "among.payload", version, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown_version = c.version.empty() ? "unknown" : c.version;
    const std::string shown_level = c.level == 0 ? "unknown" : std::to_string(c.level);
    const std::string app = c.payload + ".app";
    // Every block, including the one with no record, must build and run, because a launcher never
    // reads the record.
    RunResult built = harness::morvax({"build", c.payload, "-o", app});
    ASSERT_EQ(built.status, 0) << built.err;
    RunResult ran = harness::run(app);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "ran\n");

    const std::string closing = ", packed by morvax " + shown_version + " at level " + shown_level;
    // The record must read the same from the bare payload and from the launcher built around it.
    for (const std::string& listed : {c.payload, app}) {
      RunResult text = harness::morvax({"list", listed});
      ASSERT_EQ(text.status, 0) << text.err;
      EXPECT_NE(line_with(text.out, "1 entry, ").find(closing), std::string::npos) << text.out;
      RunResult json = harness::morvax({"list", "--json", listed});
      ASSERT_EQ(json.status, 0) << json.err;
      nlohmann::json listing = nlohmann::json::parse(json.out);
      // Where the block has no record, the JSON keys are present with null values rather than left
      // out.
      if (c.version.empty()) {
        EXPECT_TRUE(listing.at("morvax_version").is_null());
        EXPECT_TRUE(listing.at("level").is_null());
      } else {
        EXPECT_EQ(listing.at("morvax_version"), c.version);
        EXPECT_EQ(listing.at("level"), c.level);
      }
    }
    RunResult header = harness::morvax({"list", app});
    EXPECT_EQ(line_with(header.out, "launcher morvax_version: "), "launcher morvax_version: " + shown_version);
    EXPECT_EQ(line_with(header.out, "launcher level: "), "launcher level: " + shown_level);
  }
}

}  // namespace
