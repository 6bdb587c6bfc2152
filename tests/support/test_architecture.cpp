/*
 * Chooses the tested architecture from MORVAX_TEST_ARCH and, for aarch64, finds whether launchers
 * of it can run here. launchers_cannot_run_reason runs the aarch64 probe once and, when that
 * fails, looks at binfmt_misc to say why. A global test environment asks it before the first test
 * and ends the whole run with skipped_run_status when there is a reason. The other helpers check a
 * launcher's ELF machine field, drop emulator lines from standard error and read the handler's
 * flags for use in a chroot; each of them does nothing, or returns nothing, when the build
 * machine's architecture is tested.
 */
#include "tests/support/test_architecture.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/launcher_harness.h"

namespace harness {

namespace {

namespace fs = std::filesystem;

constexpr char binfmt_directory[] = "/proc/sys/fs/binfmt_misc";
// What qemu-user-static registers for aarch64 executables.
constexpr char aarch64_magic[] = "7f454c460201010000000000000000000200b700";

// The binfmt_misc entry that hands aarch64 executables to an emulator, as
// its text; empty when there is none.
std::string aarch64_handler() {
  std::error_code error;
  // With the error_code form, a missing directory gives no entries and the function returns empty.
  for (const auto& entry : fs::directory_iterator(binfmt_directory, error)) {
    std::string name = entry.path().filename().string();
    // These two are binfmt_misc's control files, not handlers.
    if (name == "register" || name == "status") continue;
    std::string text = read_file(entry.path().string());
    // A handler counts only when its text starts with "enabled" and has a whole line "magic" with
    // the aarch64 bytes.
    if (text.rfind("enabled\n", 0) == 0 && text.find("\nmagic " + std::string(aarch64_magic)) != std::string::npos) {
      return text;
    }
  }
  return "";
}

// A skip in a global set-up would leave the tests counted as passed: the
// run ends before them instead, with the reason and the status that CTest
// takes for a skip (SKIP_RETURN_CODE).
class ArchitectureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string reason = launchers_cannot_run_reason();
    if (reason.empty()) return;
    printf("[  SKIPPED ] every test of this run: %s\n", reason.c_str());
    fflush(stdout);
    // _exit skips the test framework's summary and static destructors, so that no test is reported
    // as passed.
    _exit(skipped_run_status);
  }
};

// Registered during static initialisation, so SetUp runs before the first test with nothing asked
// of main; the framework takes ownership of the object.
const ::testing::Environment* const architecture_environment =
    ::testing::AddGlobalTestEnvironment(new ArchitectureEnvironment);

}  // namespace

bool testing_aarch64() {
  const char* wanted = getenv("MORVAX_TEST_ARCH");
  return wanted != nullptr && strcmp(wanted, "aarch64") == 0;
}

std::vector<std::string> architecture_options() {
  if (!testing_aarch64()) return {};
  return {"--arch", "aarch64"};
}

void require_tested_architecture(const std::string& path) {
  if (!testing_aarch64()) return;
  const std::string bytes = read_file(path);
  // e_machine is the two-byte little-endian field at offset 18 of an ELF header: low byte first,
  // high byte shifted by 8.
  constexpr size_t machine_offset = 18;
  if (bytes.size() < machine_offset + 2 || (static_cast<unsigned char>(bytes[machine_offset]) |
                                            static_cast<unsigned char>(bytes[machine_offset + 1]) << 8) != EM_AARCH64) {
    throw std::runtime_error("'" + path + "' is not an aarch64 launcher");
  }
}

std::string launchers_cannot_run_reason() {
  if (!testing_aarch64()) return "";
  // Worked out once per process, so the probe runs at most once.
  static const std::string reason = []() -> std::string {
    if (std::string(MORVAX_AARCH64_LAUNCHER_IMAGE).empty() || std::string(MORVAX_AARCH64_PROBE_EXECUTABLE).empty()) {
      return "this build has no aarch64 launcher image: its cross toolchain was not found when CMake ran";
    }
    RunOptions options;
    options.arguments = {"check"};
    RunResult ran = run(MORVAX_AARCH64_PROBE_EXECUTABLE, options);
    // Success needs status 0 and output that echoes both arguments exactly.
    if (ran.status == 0 && ran.out == "argv[0]=" MORVAX_AARCH64_PROBE_EXECUTABLE "\nargv[1]=check\n") return "";
    // Checked from the most basic cause up: binfmt_misc missing, then no handler, then the probe's
    // own failure with its status and standard error.
    if (!fs::exists(std::string(binfmt_directory) + "/status")) {
      return "this kernel cannot run aarch64 programs: binfmt_misc is not mounted (see docs/building.md on "
             "registering qemu-user-static)";
    }
    if (aarch64_handler().empty()) {
      return "this kernel cannot run aarch64 programs: binfmt_misc has no handler for them (see docs/building.md on "
             "registering qemu-user-static)";
    }
    return "the static aarch64 probe does not run here (status " + std::to_string(ran.status) + "): " + ran.err;
  }();
  return reason;
}

void drop_emulator_lines(std::string* text) {
  if (!testing_aarch64()) return;
  static const std::string mark = "qemu: uncaught target signal ";
  std::string kept;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    // end includes the newline, or is the string's end for a last line without one.
    end = end == std::string::npos ? text->size() : end + 1;
    // Lines not starting with the mark are kept whole, newline included.
    if (text->compare(at, mark.size(), mark) != 0) kept.append(*text, at, end - at);
    at = end;
  }
  *text = kept;
}

std::string launchers_cannot_run_in_chroot_reason() {
  if (!testing_aarch64()) return "";
  // With no handler, no flags are found, so the flag F is reported missing.
  std::string handler = aarch64_handler();
  size_t flags = handler.find("\nflags: ");
  std::string flag_text =
      flags == std::string::npos ? "" : handler.substr(flags + 8, handler.find('\n', flags + 1) - flags - 8);
  if (flag_text.find('F') == std::string::npos) {
    return "the binfmt_misc handler for aarch64 was registered without the flag F, so its emulator cannot be "
           "found inside a chroot";
  }
  return "";
}

}  // namespace harness
