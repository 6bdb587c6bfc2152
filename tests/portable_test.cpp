// Launchers that run on any x86-64 or aarch64 Linux: fully static images,
// made by a `morvax build` that needs no compiler, installed or in a build
// tree, and run where nothing but the launcher itself exists.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"
#include "tests/support/test_architecture.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;

// The types of a file's program headers.
std::vector<uint32_t> segment_types(const std::string& path) {
  // Reads the whole file and copies the start into a 64-bit ELF header, without checking the ELF
  // magic or class.
  const std::string image = harness::read_file(path);
  std::vector<uint32_t> types;
  Elf64_Ehdr header;
  // A file shorter than the header yields an empty list, which the test below rejects with
  // ASSERT_FALSE.
  if (image.size() < sizeof header) return types;
  memcpy(&header, image.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program;
    // Stops at the first entry that would run past the end of the image, so a truncated table
    // yields only whole entries. For example, with e_phoff 64 and 56-byte entries, entry 0 needs
    // at least 120 bytes.
    if (header.e_phoff + (i + 1) * sizeof program > image.size()) break;
    memcpy(&program, image.data() + header.e_phoff + i * sizeof program, sizeof program);
    types.push_back(program.p_type);
  }
  return types;
}

harness::RunResult morvax_with(const std::string& morvax, const std::vector<std::string>& arguments,
                               std::map<std::string, std::optional<std::string>> env = {}) {
  harness::RunOptions options;
  options.arguments = arguments;
  options.env = std::move(env);
  return harness::run(morvax, options);
}

// A launcher with no PT_INTERP segment needs no loader, and one with no PT_DYNAMIC segment needs
// no shared libraries.
TEST(Portable, ALauncherHasNoInterpreterAndNoDynamicSection) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer these checks run only when the tests target aarch64.
  if (!harness::testing_aarch64()) GTEST_SKIP() << "a sanitizer build's launchers run on the build machine's C library";
#endif
  harness::ScratchDirectory scratch;
  std::string app =
      harness::build_launcher(harness::block_of(EntryStream().file("app", "#!/bin/sh\n", 1)), scratch.path());
  std::vector<uint32_t> types = segment_types(app);
  ASSERT_FALSE(types.empty());
  for (uint32_t type : types) {
    EXPECT_NE(type, static_cast<uint32_t>(PT_INTERP));
    EXPECT_NE(type, static_cast<uint32_t>(PT_DYNAMIC));
  }
}

// No compiler, no search path, no build tree: an installed morvax finds
// the launcher image beside itself (for aarch64 too), and its launchers run.
TEST(Portable, AnInstalledMorvaxBuildsWithNothingElse) {
  // Without install rules there is no installed tree to test.
  if (!MORVAX_INSTALL_RULES) GTEST_SKIP() << "built with MORVAX_INSTALL=OFF";
  harness::ScratchDirectory scratch;
  const std::string prefix = scratch / "prefix";
  // A multi-config build installs the configuration the tests were built in.
  const std::string config = std::string(MORVAX_BUILD_CONFIG).empty() ? "" : " --config " MORVAX_BUILD_CONFIG;
  // Each path is single-quoted for the shell, and the install's standard output is discarded.
  harness::RunResult installed =
      harness::shell(std::string("'") + MORVAX_CMAKE_COMMAND + "' --install '" + MORVAX_BINARY_DIR + "'" + config +
                     " --prefix '" + prefix + "' >/dev/null");
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string morvax = prefix + "/bin/morvax";
  harness::write_file(scratch / "app.payload", harness::block_of(EntryStream().file("app", "#!/bin/sh\nexit 5\n", 1)));
  std::vector<std::string> arguments = {"build", scratch / "app.payload", "-o", scratch / "app"};
  // Appends the target architecture's options, so an aarch64 run builds an aarch64 launcher.
  for (const std::string& option : harness::architecture_options()) arguments.push_back(option);
  // An empty PATH and a nullopt CXX keep the build from reaching any compiler on the host.
  harness::RunResult built = morvax_with(morvax, arguments, {{"PATH", ""}, {"CXX", std::nullopt}});
  ASSERT_EQ(built.status, 0) << built.err;
  harness::Sandbox sandbox;
  // The payload script exits 5, so a status of 5 shows the launcher passed the payload's exit code
  // through.
  EXPECT_EQ(sandbox.launch(scratch / "app").status, 5);
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// A root holding nothing but the launcher, /proc and an empty /tmp: no C
// library, no loader, no shell.
TEST(Portable, RunsWhereNothingElseExists) {
#if defined(__SANITIZE_ADDRESS__)
  if (!harness::testing_aarch64()) GTEST_SKIP() << "a sanitizer build's launchers run on the build machine's C library";
#endif
  // Both chroot and mount need root.
  if (geteuid() != 0) GTEST_SKIP() << "a chroot needs root";
  std::string obstacle = harness::launchers_cannot_run_in_chroot_reason();
  if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  harness::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  fs::create_directories(tree + "/lib");
  fs::copy_file(harness::static_probe_executable(), tree + "/probe");
  harness::write_file(tree + "/lib/data", "carried along\n");
  const std::string root = scratch / "root";
  fs::create_directories(root + "/proc");
  fs::create_directories(root + "/tmp");
  // Sets the sticky, world-writable mode of a usual /tmp; chmod is not reduced by the umask.
  chmod((root + "/tmp").c_str(), 01777);
  harness::RunResult built = harness::run(harness::morvax_executable(), [&] {
    harness::RunOptions options;
    options.arguments = {"onefile", tree, "-o", root + "/app", "--main", "probe", "--level", "3"};
    return options;
  }());
  ASSERT_EQ(built.status, 0) << built.err;
  // /proc is mounted only after a successful build, so a skip here leaves nothing to unmount.
  if (mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount /proc here";

  harness::RunOptions options;
  options.arguments = {"exit", "7"};
  options.argv0 = "/app";
  // Unsetting TMPDIR leaves the launcher with the chroot's own /tmp.
  options.env["TMPDIR"] = std::nullopt;
  options.before_exec = [root] {
    // Exit status 125 marks a failed chroot or chdir, and the check below tests for it.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(125);
  };
  harness::RunResult exited = harness::run("/app", options);
  // Reuses the chroot options; with no mode word, probe prints its arguments one per line.
  options.arguments = {"one", "two words"};
  harness::RunResult printed = harness::run("/app", options);
  // The detach comes before any assertion, so a failing ASSERT cannot return with /proc still
  // mounted.
  umount2((root + "/proc").c_str(), MNT_DETACH);

  ASSERT_NE(exited.status, 125) << "chroot failed";
  EXPECT_EQ(exited.status, 7) << exited.err;
  EXPECT_EQ(printed.status, 0) << printed.err;
  // The argument "two words" must arrive as one argument, and argv[0] must stay /app.
  EXPECT_EQ(printed.out, "argv[0]=/app\nargv[1]=one\nargv[2]=two words\n");
  EXPECT_EQ(printed.err, "");
  // An empty /tmp shows the launcher left nothing behind after both runs.
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

}  // namespace
