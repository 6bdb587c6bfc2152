// Projects that make their launchers with morvax's CMake functions: the
// example in examples/package against an installed morvax, and a project
// that has morvax's source tree as a subproject. Each is configured and
// built with the CMake, generator and compilers of this build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

harness::RunResult cmake(const std::vector<std::string>& arguments) {
  harness::RunOptions options;
  options.arguments = arguments;
  return harness::run(MORVAX_CMAKE_COMMAND, options);
}

harness::RunResult configure(const std::string& source, const std::string& tree,
                             const std::vector<std::string>& definitions) {
  std::vector<std::string> arguments = {
      "-S", source, "-B", tree, "-G", MORVAX_CMAKE_GENERATOR, std::string("-DCMAKE_C_COMPILER=") + MORVAX_C_COMPILER};
  arguments.insert(arguments.end(), definitions.begin(), definitions.end());
  return cmake(arguments);
}

// On every core: the subproject's build is the longest step of the suite,
// and the last to end.
harness::RunResult build(const std::string& tree) {
  return cmake({"--build", tree, "--parallel", std::to_string(std::max(2u, std::thread::hardware_concurrency()))});
}

// Every entry below root by its relative name, directories with a '/'.
std::vector<std::string> entries_below(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    names.push_back(entry.is_directory() ? name + "/" : name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What tells a file written anew from the same file left alone.
struct FileStamp {
  ino_t inode = 0;
  long long seconds = 0;
  long long nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// A build decides by modification times: an input changed right after the
// output was made might carry the same coarse time.
void make_newer_than(const std::string& path, const std::string& other) {
  if (fs::last_write_time(path) <= fs::last_write_time(other)) {
    fs::last_write_time(path, fs::last_write_time(other) + std::chrono::milliseconds(1));
  }
}

harness::RunResult launch(const harness::Sandbox& sandbox, const std::string& launcher,
                          std::vector<std::string> arguments = {}) {
  harness::RunOptions options;
  options.arguments = std::move(arguments);
  return sandbox.launch(launcher, options);
}

TEST(Package, TheInstalledPackageBuildsTheExampleAndRemakesItsLauncherWhenAnInputChanges) {
  if (!MORVAX_INSTALL_RULES) GTEST_SKIP() << "built with MORVAX_INSTALL=OFF";
  harness::ScratchDirectory scratch;
  const std::string installed = scratch / "installed";
  std::vector<std::string> install_arguments = {"--install", MORVAX_BINARY_DIR, "--prefix", installed};
  // A multi-config build installs the configuration the tests were built in.
  if (std::string(MORVAX_BUILD_CONFIG) != "")
    install_arguments.insert(install_arguments.end(), {"--config", MORVAX_BUILD_CONFIG});
  harness::RunResult install = cmake(install_arguments);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::vector<std::string> expected = {"bin/",
                                       "bin/morvax",
                                       "lib/",
                                       "lib/cmake/",
                                       "lib/cmake/morvax/",
                                       "lib/cmake/morvax/morvaxConfig.cmake",
                                       "lib/cmake/morvax/morvaxConfigVersion.cmake",
                                       "lib/cmake/morvax/morvax_functions.cmake",
                                       "lib/morvax/",
                                       "lib/morvax/morvax-launcher"};
  // Every launcher image of the build.
  const bool aarch64 = !std::string(MORVAX_AARCH64_LAUNCHER_IMAGE).empty();
  if (aarch64) expected.push_back("lib/morvax/morvax-launcher-aarch64");
  for (const char* entry :
       {"share/", "share/bash-completion/", "share/bash-completion/completions/",
        "share/bash-completion/completions/morvax", "share/doc/", "share/doc/morvax/", "share/doc/morvax/changelog.gz",
        "share/doc/morvax/copyright", "share/lintian/", "share/lintian/overrides/", "share/lintian/overrides/morvax",
        "share/man/", "share/man/man1/", "share/man/man1/morvax.1.gz"}) {
    expected.push_back(entry);
  }
  EXPECT_EQ(entries_below(installed), expected);
  EXPECT_EQ(access((installed + "/bin/morvax").c_str(), X_OK), 0);
  EXPECT_EQ(access((installed + "/lib/morvax/morvax-launcher").c_str(), X_OK), 0);
  if (aarch64) {
    EXPECT_EQ(access((installed + "/lib/morvax/morvax-launcher-aarch64").c_str(), X_OK), 0);
  }

  // The package finds the command from its own place: the installed tree
  // works moved elsewhere.
  const std::string prefix = scratch / "moved";
  fs::rename(installed, prefix);
  const std::string source = scratch / "source";
  fs::copy(std::string(MORVAX_SOURCE_DIR) + "/examples/package", source, fs::copy_options::recursive);
  const std::string tree = scratch / "build";
  harness::RunResult configured = configure(source, tree, {"-DCMAKE_PREFIX_PATH=" + prefix});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  harness::RunResult built = build(tree);
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const std::string launcher = tree + "/greet";
  harness::Sandbox sandbox;
  harness::RunResult greeted = launch(sandbox, launcher, {"reader"});
  EXPECT_EQ(greeted.status, 0) << greeted.err;
  EXPECT_EQ(greeted.out, "Hello, reader!\n");
  EXPECT_TRUE(sandbox.tmp_contents().empty());

  // Nothing changed: nothing is made again.
  const FileStamp first = stamp_of(launcher);
  harness::RunResult unchanged = build(tree);
  ASSERT_EQ(unchanged.status, 0) << unchanged.out << unchanged.err;
  EXPECT_EQ(unchanged.out.find("Making launcher"), std::string::npos) << unchanged.out;
  EXPECT_EQ(stamp_of(launcher), first);

  // A new greeting makes a new launcher.
  harness::write_file(source + "/greeting.txt", "Good evening\n");
  make_newer_than(source + "/greeting.txt", launcher);
  harness::RunResult rebuilt = build(tree);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("Making launcher"), std::string::npos) << rebuilt.out;
  EXPECT_NE(stamp_of(launcher), first);
  greeted = launch(sandbox, launcher, {"reader"});
  EXPECT_EQ(greeted.out, "Good evening, reader!\n") << greeted.err;

  // So does a new launcher image.
  const FileStamp second = stamp_of(launcher);
  make_newer_than(prefix + "/lib/morvax/morvax-launcher", launcher);
  rebuilt = build(tree);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_NE(stamp_of(launcher), second);
  greeted = launch(sandbox, launcher);
  EXPECT_EQ(greeted.out, "Good evening, world!\n") << greeted.err;
  EXPECT_TRUE(sandbox.tmp_contents().empty());
}

// The enclosing project builds its own tests; morvax's stay out, and so
// does GoogleTest (a find_package(GTest) would fail the configuration),
// its fuzz targets, examples and installation, and the enclosing project's
// build type is left as it is. The packed directory is in the source tree:
// its files are what the launcher depends on.
TEST(Package, AsASubprojectItMakesLaunchersOfADirectoryAndFollowsItsFiles) {
  harness::ScratchDirectory scratch;
  const std::string source = scratch / "source";
  fs::create_directories(source + "/app/data");
  harness::write_file(source + "/CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.20)\n"
                      "project(uses_morvax LANGUAGES C)\n"
                      "include(CTest)\n"
                      "add_subdirectory(\"" MORVAX_SOURCE_DIR
                      "\" morvax)\n"
                      "morvax_add_onefile(tool-launcher DIRECTORY app MAIN run OUTPUT tool LEVEL 1)\n");
  harness::write_file(source + "/app/run", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cat data/*\n", 0755);
  harness::write_file(source + "/app/data/a", "first\n");
  fs::create_symlink("nowhere", source + "/app/dangling");

  const std::string tree = scratch / "build";
  harness::RunResult configured =
      configure(source, tree,
                {std::string("-DCMAKE_CXX_COMPILER=") + MORVAX_CXX_COMPILER, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  EXPECT_EQ(configured.out.find("GTest"), std::string::npos) << configured.out;
  for (const char* left_out : {"tests", "fuzz", "examples"}) {
    EXPECT_FALSE(harness::exists(tree + "/morvax/" + left_out)) << left_out;
  }
  // No build type of its own: empty, as CMake leaves it, with a
  // single-config generator; a multi-config generator has none at all.
  const std::string cache = harness::read_file(tree + "/CMakeCache.txt");
  if (std::string(MORVAX_CMAKE_GENERATOR).find("Multi-Config") != std::string::npos) {
    EXPECT_EQ(cache.find("\nCMAKE_BUILD_TYPE:"), std::string::npos) << cache;
  } else {
    EXPECT_NE(cache.find("\nCMAKE_BUILD_TYPE:STRING=\n"), std::string::npos) << cache;
  }

  harness::RunResult built = build(tree);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::string launcher = tree + "/tool";
  harness::Sandbox sandbox;
  EXPECT_EQ(launch(sandbox, launcher).out, "first\n");

  const FileStamp first = stamp_of(launcher);
  harness::RunResult unchanged = build(tree);
  ASSERT_EQ(unchanged.status, 0) << unchanged.out << unchanged.err;
  EXPECT_EQ(stamp_of(launcher), first);

  harness::write_file(source + "/app/data/a", "changed\n");
  make_newer_than(source + "/app/data/a", launcher);
  harness::RunResult rebuilt = build(tree);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(launch(sandbox, launcher).out, "changed\n");

  // A file that was not there when CMake ran, and one that is gone: its
  // directory changed.
  harness::write_file(source + "/app/data/b", "added\n");
  make_newer_than(source + "/app/data/b", launcher);
  rebuilt = build(tree);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(launch(sandbox, launcher).out, "changed\nadded\n");
  fs::remove(source + "/app/data/a");
  make_newer_than(source + "/app/data", launcher);
  rebuilt = build(tree);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  EXPECT_EQ(launch(sandbox, launcher).out, "added\n");
  EXPECT_TRUE(sandbox.tmp_contents().empty());

  // A subproject installs nothing of morvax's into the prefix, which is
  // there and empty before.
  const std::string prefix = scratch / "installed";
  fs::create_directories(prefix);
  harness::RunResult install = cmake({"--install", tree, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(fs::is_empty(prefix)) << harness::tree_listing(prefix);
}

}  // namespace
