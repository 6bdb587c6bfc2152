// Under --allow-shared-temp another user may rename the launch's directory
// away and put one of their own at its name while the program runs. The
// program itself is started through the directory's descriptor; so must
// every path the launch hands it ({DIR} in --arg and --env,
// MORVAX_TARGET_DIRECTORY): each names the user's own directory whatever
// its name has become. The clean-up empties the user's tree through the
// descriptor, removes the emptied directory by its new name, and leaves
// what stands at the old name to whoever put it there.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

constexpr uid_t victim = 41011;
constexpr uid_t other = 41012;

using harness::as_user;

// Sources lib.sh three ways: by its {DIR} argument, by a variable set to
// {DIR}, and by the argument again in a subshell that closed the
// directory's inherited descriptor (as a child started by Python's
// subprocess does). Before that, the attacker's turn: with ATTACK=self the
// program renames its own directory away and plants a directory with
// another lib.sh at the old name; otherwise it tells the test its
// directory's name and waits until the other user has done the same.
EntryStream sourcing_program() {
  EntryStream stream;
  stream.file("bin/app",
              "#!/bin/sh\n"
              "real=$(readlink -f \"$MORVAX_TARGET_DIRECTORY\")\n"
              "if [ \"$ATTACK\" = self ]; then\n"
              "  mv \"$real\" \"$real.away\" && mkdir \"$real\" || exit 20\n"
              "  printf 'echo planted; touch \"$MARKS/ran\"\\n' > \"$real/lib.sh\"\n"
              "else\n"
              "  echo \"$real\" > \"$READY.part\" && mv \"$READY.part\" \"$READY\"\n"
              "  while [ ! -e \"$GO\" ]; do sleep 0.01; done\n"
              "fi\n"
              ". \"$1\"\n"
              ". \"$LIB_HOME/lib.sh\"\n"
              "(eval \"exec $MORVAX_TARGET_DIRECTORY_FD<&-\"; . \"$1\")\n"
              "[ \"$(cat \"$MORVAX_TARGET_DIRECTORY/own\")\" = mine ] && echo dir-is-ours\n"
              "exit 3\n",
              1);
  stream.file("lib.sh", "echo ours\n");
  stream.file("own", "mine");
  return stream;
}

TEST(SharedTemp, EveryPathHandedToTheProgramLeadsToTheUsersOwnDirectory) {
  for (bool by_other_user : {false, true}) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(std::string(by_other_user ? "renamed by another user" : "renamed by the program") +
                   (cached ? ", cached" : ", per-launch"));
      if (by_other_user && geteuid() != 0) GTEST_SKIP() << "needs root, to act as two other users";
      harness::ScratchDirectory scratch;
      chmod(scratch.path().c_str(), 0755);
      // A world-writable directory without the sticky bit, as an emptyDir
      // volume is, when another user takes part.
      std::string tmp = scratch / "tmp";
      std::string marks = scratch / "marks";
      // Where the program and the test tell each other how far they are.
      std::string talk = scratch / "talk";
      for (const std::string& made : {tmp, marks, talk}) fs::create_directory(made);
      chmod(tmp.c_str(), by_other_user ? 0777 : 0700);
      chmod(marks.c_str(), 0777);
      chmod(talk.c_str(), 0777);
      std::vector<std::string> build = {"--allow-shared-temp", "--arg", "{DIR}/lib.sh", "--env", "LIB_HOME={DIR}"};
      if (cached) build.push_back("--cached");
      std::string launcher =
          harness::build_launcher(harness::block_of(sourcing_program()), scratch.path(), "app", build);

      RunOptions options;
      options.env["TMPDIR"] = tmp;
      options.env["XDG_CACHE_HOME"] = tmp;
      options.env["MARKS"] = marks;
      options.env["READY"] = talk + "/ready";
      options.env["GO"] = talk + "/go";
      options.env["ATTACK"] = by_other_user ? "other" : "self";
      if (by_other_user) options.before_exec = as_user(victim);
      // However the test ends, the program does not wait for ever.
      struct Release {
        std::string go;
        ~Release() { harness::write_file(go, ""); }
      } release{talk + "/go"};
      harness::Process launch(launcher, options);
      std::string planted;
      if (by_other_user) {
        ASSERT_TRUE(harness::wait_for_file(talk + "/ready"));
        std::string real = harness::read_file(talk + "/ready");
        real.pop_back();
        ASSERT_EQ(real.rfind(tmp + "/", 0), 0u) << real;
        // What the other user can do in that directory: rename the user's
        // entry in it, and make their own in its place.
        std::string entry = tmp + "/" + real.substr(tmp.size() + 1, real.find('/', tmp.size() + 1) - tmp.size() - 1);
        RunOptions attack;
        attack.before_exec = as_user(other);
        attack.arguments = {"-c",
                            "mv \"$1\" \"$2\" && mkdir -p \"$3\" && "
                            "printf 'echo planted; touch \"%s/ran-$(id -u)\"\\n' \"$4\" > \"$3/lib.sh\"",
                            "sh",
                            entry,
                            tmp + "/taken",
                            real,
                            marks};
        RunResult attacked = harness::run("/bin/sh", attack);
        ASSERT_EQ(attacked.status, 0) << attacked.err;
        planted = entry;
        harness::write_file(talk + "/go", "");
      }
      RunResult result = launch.wait();
      ASSERT_NE(result.status, 125) << "cannot become the user";
      EXPECT_TRUE(fs::is_empty(marks)) << "the planted code ran";
      EXPECT_EQ(result.out, "ours\nours\nours\ndir-is-ours\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 3);
      if (!by_other_user) {
        for (const auto& entry : fs::recursive_directory_iterator(tmp)) {
          if (entry.path().filename() == "lib.sh" &&
              harness::read_file(entry.path().string()).find("planted") != std::string::npos) {
            planted = entry.path().parent_path().string();
          }
        }
      }
      // What stands at the old name is not the launch's to remove.
      ASSERT_FALSE(planted.empty());
      EXPECT_TRUE(harness::exists(planted));
      if (!cached) {
        // Nothing of the user's stays: the renamed directory went too.
        EXPECT_EQ(harness::names_in(tmp), std::vector<std::string>{fs::path(planted).filename().string()});
        EXPECT_EQ(harness::names_in(planted), std::vector<std::string>{"lib.sh"});
      }
    }
  }
}

// A native program given its own path as argv[0] gets it through the
// launcher's descriptor too.
TEST(SharedTemp, TheProgramsOwnPathGoesThroughTheDescriptor) {
  harness::Sandbox sandbox;
  EntryStream stream;
  stream.file("bin/probe", harness::probe_program(), 1);
  const std::string block = harness::block_of(stream);
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "per-launch");
    std::vector<std::string> build = {"--allow-shared-temp", "--argv0", "program"};
    if (cached) build.push_back("--cached");
    std::string launcher = harness::build_launcher(block, sandbox.scratch.path(), "app", build);
    RunOptions options;
    options.env["TMPDIR"] = sandbox.tmp;
    options.env["XDG_CACHE_HOME"] = sandbox.scratch / "cache";
    harness::Process launch(launcher, options);
    RunResult result = launch.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> printed = harness::lines_of(result.out);
    ASSERT_EQ(printed.size(), 1u) << result.out;
    const std::string prefix = "argv[0]=/proc/" + std::to_string(launch.pid()) + "/fd/";
    EXPECT_EQ(printed[0].rfind(prefix, 0), 0u) << printed[0];
    EXPECT_EQ(printed[0].find_first_not_of("0123456789", prefix.size()), printed[0].size() - strlen("/bin/probe"))
        << printed[0];
    EXPECT_EQ(printed[0].substr(printed[0].size() - strlen("/bin/probe")), "/bin/probe");
  }
}

}  // namespace
