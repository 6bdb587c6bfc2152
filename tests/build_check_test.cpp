// `morvax build` reads a block as a launcher would before it makes a
// launcher: a block that every launch would refuse is refused at build time,
// with the launcher's own message and where in the entry stream it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;

using harness::morvax;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

const std::string main_script = "#!/bin/sh\necho ran\n";

EntryStream with_main() { return EntryStream().file("main", main_script, 1); }

// Where the entry after the main program begins.
const std::string second_entry =
    "entry 2, at byte " + std::to_string(with_main().bytes.size()) + " of the entry stream";

TEST(BuildCheck, RefusesWhatEveryLaunchWouldRefuseWithTheLaunchersMessage) {
  struct Case {
    std::string label;
    std::string stream;  // compressed into the block
    int window_log;
    std::string refusal;                  // after "would fail at launch: "
    std::optional<std::string> launcher;  // what a launcher built anyway prints
  };
  const std::string cut = std::string("data\0\0", 6) + harness::u64_le(100) + "short";
  const std::vector<Case> cases = {
      {"window log 28", with_main().terminated(), 28,
       "Error, couldn't decode attached data. (entry 1, at byte 0 of the entry stream: the frame's window is 256 "
       "MiB, a launcher decodes with at most 128 MiB)",
       "Error, couldn't decode attached data."},
      {"stream cut inside an entry", with_main().raw(cut).bytes, 27,
       "Error, couldn't decode attached data. (" + second_entry + ")", "Error, couldn't decode attached data."},
      {"name with ..", with_main().file("lib/../../escape", "x").terminated(), 27,
       "Error, entry name 'lib/../../escape' is not a path inside the target directory. (" + second_entry + ")",
       "Error, entry name 'lib/../../escape' is not a path inside the target directory."},
      {"no terminator", with_main().bytes, 27, "Error, couldn't decode attached data. (" + second_entry + ")",
       "Error, couldn't decode attached data."},
      {"name of 1024 bytes", with_main().file(std::string(1024, 'n'), "").terminated(), 27,
       "Error, entry name of 1024 bytes or more. (" + second_entry + ")", "Error, entry name of 1024 bytes or more."},
      {"link target of 1024 bytes", with_main().link("l", std::string(1024, 't')).terminated(), 27,
       "Error, link target of '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}/l' has 1024 bytes or more. (" + second_entry +
           ")",
       std::nullopt},
      {"no entry", EntryStream().terminated(), 27, "the entry stream holds no entry, so no program to run",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::Sandbox sandbox;
    std::string payload = sandbox.scratch / "bad.payload";
    harness::write_file(payload, harness::make_block(harness::compress_frame(c.stream, 3, c.window_log)));
    harness::RunResult built = morvax({"build", payload, "-o", sandbox.scratch / "app"});
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "morvax: error: '" + payload + "' would fail at launch: " + c.refusal + "\n");
    EXPECT_FALSE(harness::exists(sandbox.scratch / "app"));
    int others = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.scratch.path())) {
      std::string name = entry.path().filename().string();
      if (name != "bad.payload" && name != "tmp" && name != "copy") others++;
    }
    EXPECT_EQ(others, 0) << "no temporary file left";

    if (!c.launcher) continue;
    // The check is the launcher's: one built anyway fails the same way.
    std::string launcher = sandbox.launcher(harness::make_block(harness::compress_frame(c.stream, 3, c.window_log)),
                                            "app", {"--no-verify"});
    harness::RunResult launched = sandbox.launch(launcher);
    EXPECT_EQ(launched.status, 2);
    EXPECT_EQ(first_line(launched.out + launched.err), *c.launcher);
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

// "entry N, at byte X of the entry stream" for the entry that follows
// the entries of before.
std::string position_after(const EntryStream& before, int entry) {
  return "entry " + std::to_string(entry) + ", at byte " + std::to_string(before.bytes.size()) + " of the entry stream";
}

// Blocks whose every entry is sound on its own, but which fail at every
// launch because of the tree the unpacking builds, or because the program
// it would start cannot start. The check names the launcher's own message:
// each block is also run by a launcher built anyway.
TEST(BuildCheck, RefusesWhatTheUnpackedTreeMakesFailWithTheLaunchersMessage) {
  struct Case {
    std::string label;
    EntryStream before;  // the entries ahead of the one that fails
    EntryStream rest;    // it and what follows
    int entry;           // its number
    std::string detail;  // after the position, for a program that cannot start
  };
  const EntryStream main = with_main();
  const std::vector<Case> cases = {
      {"a file below a link", EntryStream(main).link("a", "elsewhere"), EntryStream().file("a/evil", "x"), 3, ""},
      {"a file below a file", EntryStream(main).file("a", "x"), EntryStream().file("a/b", "y"), 3, ""},
      {"a file where a directory stands", EntryStream(main).file("a/b", "y"), EntryStream().file("a", "x"), 3, ""},
      {"a link where a directory stands", EntryStream(main).file("a/b", "y"), EntryStream().link("a", "b"), 3, ""},
      {"a link with an empty target", EntryStream(main), EntryStream().link("empty", ""), 2, ""},
      // A link is looked at for its target before the name it takes.
      {"a link with an empty target where a directory stands", EntryStream(main).file("d/x", "y"),
       EntryStream().link("d", ""), 3, ""},
      {"a link below a link", EntryStream(main).link("a", "elsewhere"), EntryStream().link("a/b", "x"), 3, ""},
      {"a file two levels below a file", EntryStream(main).file("a", "x"), EntryStream().file("a/b/c", "y"), 3, ""},
      {"a file below a link inside a directory", EntryStream(main).file("d/f", "").link("d/l", "f"),
       EntryStream().file("d/l/x", ""), 4, ""},
      {"a main program that is a link to itself", EntryStream(), EntryStream().link("main", "main"), 1,
       "the main program 'main' is a symbolic link to 'main', which leads round in a loop"},
      {"a main program without its executable flag", EntryStream(), EntryStream().file("main", main_script), 1,
       "the main program 'main' is not marked executable"},
      {"a main program that is a link to nothing", EntryStream(), EntryStream().link("main", "bin/gone"), 1,
       "the main program 'main' is a symbolic link to 'bin/gone', which names nothing in the block"},
      {"a main program that is a link to a file not marked executable", EntryStream(),
       EntryStream().link("main", "lib/../data").file("data", main_script).file("lib/x", ""), 1,
       "the main program 'main' is a symbolic link to 'lib/../data', which leads to 'data', a file not marked "
       "executable"},
      {"a main program that is a link to a directory", EntryStream(),
       EntryStream().link("main", "lib").file("lib/x", ""), 1,
       "the main program 'main' is a symbolic link to 'lib', which leads to a directory"},
      {"a main program behind two links that point at each other", EntryStream(),
       EntryStream().link("main", "a").link("a", "b").link("b", "a"), 1,
       "the main program 'main' is a symbolic link to 'a', which leads round in a loop"},
      // Marked executable, but no kernel starts them.
      {"a main program that is text without #!", EntryStream(), EntryStream().file("main", "echo ran\n", 1), 1,
       "the main program 'main' is a text file that does not begin with '#!'"},
      {"an empty main program", EntryStream(), EntryStream().file("main", "", 1).file("data", "#!"), 1,
       "the main program 'main' is an empty file"},
      {"a main program of six bytes of ELF", EntryStream(),
       EntryStream().file("main",
                          "\x7f"
                          "ELF\x02\x01",
                          1),
       1, "the main program 'main' is an ELF file of 6 bytes, too short for its header"},
      {"a main program that is a link to an empty file", EntryStream(),
       EntryStream().link("main", "bin/real").file("bin/real", "", 1), 1,
       "the main program 'main' is a symbolic link to 'bin/real', which leads to 'bin/real', an empty file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::Sandbox sandbox;
    const std::string block = harness::make_block(harness::compress_frame(c.before.bytes + c.rest.terminated()));
    // The launcher's line, its directory written as the check writes it.
    std::string launcher = sandbox.launcher(block, "app", {"--no-verify"});
    harness::RunResult launched = sandbox.launch(launcher);
    EXPECT_EQ(launched.status, 2) << launched.out << launched.err;
    EXPECT_TRUE(sandbox.tmp_contents().empty());
    const std::string line = std::regex_replace(first_line(launched.out + launched.err),
                                                std::regex(sandbox.tmp + "/onefile_[0-9]+_[0-9]+_[-_A-Za-z0-9]+"),
                                                "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}");
    ASSERT_EQ(line.rfind("Error, ", 0), 0u) << line;

    std::string payload = sandbox.scratch / "bad.payload";
    harness::write_file(payload, block);
    harness::RunResult built = morvax({"build", payload, "-o", sandbox.scratch / "checked"});
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "morvax: error: '" + payload + "' would fail at launch: " + line + " (" +
                             position_after(c.before, c.entry) + (c.detail.empty() ? "" : ": " + c.detail) + ")\n");
    EXPECT_FALSE(harness::exists(sandbox.scratch / "checked"));
  }
}

TEST(BuildCheck, AcceptsWhatALauncherUnpacksAndOnlyThat) {
  struct Case {
    std::string label;
    std::string stream;
  };
  std::string long_name;
  while (long_name.size() < 800) long_name += std::string(199, 'd') + "/";
  long_name += std::string(1023 - long_name.size(), 'f');
  const std::vector<Case> cases = {
      {"files, links and directories", with_main()
                                           .file("lib/a.so", std::string(300000, 'a'))
                                           .link("lib/b.so", "a.so")
                                           .file("share/x/y", "")
                                           .terminated()},
      {"names of 1023 bytes", with_main().file(long_name, "").link("l", std::string(1023, 't')).terminated()},
      // A launcher never reads past the terminator.
      {"bytes after the terminator", with_main().terminated() + "never read"},
      // A link is replaced by what comes later under its name; the main
      // program may be a link to an executable file of the block.
      {"a link, then a file of its name", with_main().link("a", "nowhere").file("a", "").file("b/c", "").terminated()},
      {"a main program that is a link",
       EntryStream().link("main", "bin/../bin/real").file("bin/real", main_script, 1).terminated()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::Sandbox sandbox;
    std::string payload = sandbox.scratch / "good.payload";
    harness::write_file(payload, harness::make_block(harness::compress_frame(c.stream)));
    harness::RunResult built = morvax({"build", payload, "-o", sandbox.scratch / "app"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    harness::RunResult launched = sandbox.launch(sandbox.scratch / "app");
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    EXPECT_EQ(launched.out, "ran\n");
  }
}

// An interpreter missing here may be on the machine the launcher is for:
// `build` takes the script, and a launch where it is missing names it.
TEST(BuildCheck, AcceptsAScriptWhoseInterpreterIsMissingHereAndTheLaunchNamesIt) {
  const struct {
    const char* label;
    std::string script;
    std::string interpreter;
    bool through_link;  // the main program is a link to the script
  } cases[] = {
      {"a plain line", "#!/nonexistent/interp\necho ran\n", "/nonexistent/interp", false},
      {"a space and an argument", "#! /nonexistent/interp -x\n", "/nonexistent/interp", false},
      {"no newline, an unprintable byte", "#!/nonexistent/\x01interp", "/nonexistent/\\x01interp", false},
      {"as the target of the main link", "#!/nonexistent/interp\n", "/nonexistent/interp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    harness::Sandbox sandbox;
    EntryStream stream;
    if (c.through_link) {
      stream.link("main", "bin/real").file("bin/real", c.script, 1);
    } else {
      stream.file("main", c.script, 1);
    }
    std::string payload = sandbox.scratch / "app.payload";
    harness::write_file(payload, harness::block_of(stream));
    harness::RunResult built = morvax({"build", payload, "-o", sandbox.scratch / "app"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    harness::RunResult launched = sandbox.launch(sandbox.scratch / "app");
    EXPECT_EQ(launched.status, 2);
    EXPECT_EQ(launched.out, "");
    EXPECT_EQ(launched.err, "Error, couldn't launch child (exec): the main program's interpreter '" + c.interpreter +
                                "' does not exist: No such file or directory\n");
    EXPECT_TRUE(sandbox.tmp_contents().empty());
  }
}

}  // namespace
