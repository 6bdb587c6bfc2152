// The architecture of the launchers a test program makes: the build
// machine's, or aarch64 when MORVAX_TEST_ARCH=aarch64 is set (CTest runs
// the launcher tests that matter for a second architecture so, with the
// prefix "aarch64."). An aarch64 launcher runs here only where the kernel
// hands aarch64 programs to an emulator through binfmt_misc; where it does
// not, such a run ends before its first test, saying why, with the status
// skipped_run_status.
#pragma once

#include <string>
#include <vector>

namespace harness {

bool testing_aarch64();

// The exit status of a test run that cannot run any of its tests here.
constexpr int skipped_run_status = 77;

// The options that make `morvax build` or `onefile` choose the tested
// architecture for a script main program: none for the build machine's.
std::vector<std::string> architecture_options();

// Throws unless the launcher at path is of the tested architecture, so
// that a launcher made for the build machine by mistake is not taken for
// the other's.
void require_tested_architecture(const std::string& path);

// Empty when launchers of the tested architecture run here; else why not.
std::string launchers_cannot_run_reason();

// Empty when they run in a chroot that holds nothing but them; else why
// not (an emulator's handler must have been opened when it was registered,
// binfmt_misc's flag F).
std::string launchers_cannot_run_in_chroot_reason();

// Removes what the emulator of aarch64 programs writes of its own on
// standard error, not the launcher: a line "qemu: uncaught target signal
// N (NAME) - core dumped" for every emulated process that a signal ends
// (it says so whether or not a core file was written).
void drop_emulator_lines(std::string* text);

}  // namespace harness
