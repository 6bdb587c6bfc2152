// The Debian package that `cmake --build build --target package` makes, and
// what it carries beside the command: the manual page and the bash
// completion, which must know every command and option the command has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> command_names = {"onefile", "pack", "build", "list", "extract", "cache", "help"};

bool found_program(const std::string& name) { return harness::shell("command -v " + name + " >/dev/null").status == 0; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(DebianPackage, ItsMorvaxMakesAndRunsALauncherWithNothingElseOnThePath) {
  if (!MORVAX_INSTALL_RULES) GTEST_SKIP() << "built with MORVAX_INSTALL=OFF";
  if (!found_program("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  harness::ScratchDirectory scratch;
  // CPack of this build tree, as the package target runs it, into the
  // scratch directory.
  harness::RunOptions cpack;
  cpack.arguments = {"-G", "DEB",          "--config", std::string(MORVAX_BINARY_DIR) + "/CPackConfig.cmake",
                     "-B", scratch / "out"};
  if (std::string(MORVAX_BUILD_CONFIG) != "") {
    cpack.arguments.insert(cpack.arguments.end(), {"-C", MORVAX_BUILD_CONFIG});
  }
  harness::RunResult packaged = harness::run(MORVAX_CPACK_COMMAND, cpack);
  ASSERT_EQ(packaged.status, 0) << packaged.out << packaged.err;
  std::vector<std::string> packages;
  for (const auto& entry : fs::directory_iterator(scratch / "out")) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") packages.push_back(entry.path().string());
  }
  ASSERT_EQ(packages.size(), 1u);
  const std::string deb = packages[0];
  EXPECT_TRUE(std::regex_match(fs::path(deb).filename().string(), std::regex("morvax_[0-9.]+_[a-z0-9]+\\.deb"))) << deb;

  harness::RunResult depends = harness::shell("dpkg-deb -f " + quoted(deb) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.err;
  EXPECT_NE(depends.out.find("libzstd1"), std::string::npos) << depends.out;
  // A sanitizer build's launcher image is linked dynamically, unstripped,
  // against the sanitizers' runtimes: no image a package would carry.
  bool packaged_image = true;
#if defined(__SANITIZE_ADDRESS__)
  packaged_image = false;
#endif
  if (packaged_image && found_program("lintian")) {
    harness::RunResult checked = harness::shell("lintian --fail-on error " + quoted(deb) + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.out;
  }

  const std::string root = scratch / "root";
  harness::RunResult extracted = harness::shell("dpkg-deb -x " + quoted(deb) + " " + quoted(root));
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const char* file :
       {"usr/bin/morvax", "usr/lib/morvax/morvax-launcher", "usr/lib/cmake/morvax/morvaxConfig.cmake",
        "usr/lib/cmake/morvax/morvax_functions.cmake", "usr/share/man/man1/morvax.1.gz",
        "usr/share/bash-completion/completions/morvax", "usr/share/doc/morvax/copyright"}) {
    EXPECT_TRUE(harness::exists(root + "/" + file)) << file;
  }

  // An application, packed and built by the extracted command alone.
  const std::string app = scratch / "app";
  fs::create_directories(app + "/data");
  harness::write_file(app + "/run", "#!/bin/sh\nread line < \"${0%/*}/data/line\"; echo \"$line $1\"\n", 0755);
  harness::write_file(app + "/data/line", "packaged");
  harness::RunOptions onefile;
  onefile.arguments = {"onefile", app, "-o", scratch / "launcher"};
  onefile.env = {{"PATH", ""}, {"LD_LIBRARY_PATH", std::nullopt}};
  harness::RunResult built = harness::run(root + "/usr/bin/morvax", onefile);
  ASSERT_EQ(built.status, 0) << built.err;
  harness::Sandbox sandbox;
  harness::RunOptions launch;
  launch.arguments = {"well"};
  harness::RunResult ran = sandbox.launch(scratch / "launcher", launch);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "packaged well\n");
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// Every option a command's help lists is in the manual page, and among
// what the completion offers for that command; the page has no markup
// errors. Where bash-completion or groff is missing, its test is skipped,
// saying so.
TEST(Documentation, TheManualPageKnowsEveryCommandAndOption) {
  const std::string page = harness::read_file(std::string(MORVAX_SOURCE_DIR) + "/packaging/morvax.1");
  for (const std::string& command : command_names) {
    SCOPED_TRACE(command);
    EXPECT_NE(page.find(".B morvax " + command), std::string::npos) << "in the synopsis";
    for (const std::string& option : harness::options_in_help(command)) {
      std::string roff;
      for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find(roff), std::string::npos) << option << " in the manual page";
    }
  }
}

TEST(Documentation, TheCompletionOffersEveryOption) {
  const std::string completion = std::string(MORVAX_SOURCE_DIR) + "/packaging/morvax.bash-completion";
  if (!harness::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (/usr/share/bash-completion/bash_completion)";
  }
  for (const std::string& command : command_names) {
    SCOPED_TRACE(command);
    // What bash offers after "morvax COMMAND --".
    harness::RunResult offered = harness::shell(
        "bash -c 'source /usr/share/bash-completion/bash_completion; source " + completion + "; COMP_WORDS=(morvax " +
        command + " --); COMP_CWORD=2; COMP_LINE=\"morvax " + command +
        " --\"; COMP_POINT=${#COMP_LINE}; _morvax morvax -- " + command + "; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    ASSERT_EQ(offered.status, 0) << offered.err;
    std::vector<std::string> lines = harness::lines_of(offered.out);
    std::set<std::string> completed(lines.begin(), lines.end());
    completed.erase("--help");
    completed.erase("");
    EXPECT_EQ(completed, harness::options_in_help(command)) << offered.out;
  }
}

TEST(Documentation, TheManualPageHasNoMarkupErrors) {
  if (!found_program("groff")) GTEST_SKIP() << "groff is not installed";
  harness::RunResult rendered =
      harness::shell("groff -man -ww -z " + quoted(std::string(MORVAX_SOURCE_DIR) + "/packaging/morvax.1") + " 2>&1");
  EXPECT_EQ(rendered.status, 0);
  EXPECT_EQ(rendered.out, "");
}

}  // namespace
