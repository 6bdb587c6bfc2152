// The launcher image `morvax build` copies: the main program's machine
// decides, --arch chooses for a script, and a main program that no image
// runs is refused. What the launchers of each architecture do when run is
// the business of the launch tests, which CTest runs against aarch64
// launchers too (tests/support/test_architecture.h).
#include "cli/architecture.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunResult;

// The first bytes of an ELF executable of that class, byte order and
// machine: all that the choice reads.
std::string elf_header(unsigned char elf_class, unsigned char data, uint16_t machine) {
  // Sized as an ELF64 header even for ELFCLASS32, so a reader taking the 64-bit layout never runs
  // short; every field not set below stays 0.
  std::string bytes(64, '\0');
  memcpy(bytes.data(), ELFMAG, SELFMAG);
  bytes[EI_CLASS] = static_cast<char>(elf_class);
  bytes[EI_DATA] = static_cast<char>(data);
  bytes[EI_VERSION] = EV_CURRENT;
  const bool little = data == ELFDATA2LSB;
  // e_type and e_machine are the 16-bit fields at offsets 16 and 18, written in the byte order the
  // header declares: EM_AARCH64 (183, 0xb7) becomes b7 00 at bytes 18 and 19 for ELFDATA2LSB, and
  // 00 b7 for ELFDATA2MSB.
  const uint16_t halves[2] = {ET_EXEC, machine};
  for (int i = 0; i < 2; i++) {
    bytes[16 + 2 * i + (little ? 0 : 1)] = static_cast<char>(halves[i] & 0xff);
    bytes[16 + 2 * i + (little ? 1 : 0)] = static_cast<char>(halves[i] >> 8);
  }
  return bytes;
}

// What the checks read of a launcher: its e_machine and its program headers, left 0 and empty when
// the file is too short for an ELF64 header.
struct Image {
  uint16_t machine = 0;
  std::vector<Elf64_Phdr> segments;
};

Image image_of(const std::string& path) {
  const std::string bytes = harness::read_file(path);
  Image image;
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return image;
  memcpy(&header, bytes.data(), sizeof header);
  image.machine = header.e_machine;
  // The file is read as ELF64 whatever its class, and the loop stops at the first program header
  // that would run past the file's end, so a truncated table gives fewer segments instead of a
  // read beyond the string.
  for (size_t i = 0; i < header.e_phnum && header.e_phoff + (i + 1) * sizeof(Elf64_Phdr) <= bytes.size(); i++) {
    Elf64_Phdr segment;
    memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    image.segments.push_back(segment);
  }
  return image;
}

// A case with an empty architecture must be refused with exactly its message. Any other must give
// a launcher whose ELF machine, program headers, payload segment and `list` line all fit that
// architecture.
TEST(Architecture, TheMainProgramsMachineChoosesTheImageAndArchTheScripts) {
  // The macro is empty in builds without the cross image, and several cases need that image.
  if (std::string(MORVAX_AARCH64_LAUNCHER_IMAGE).empty()) {
    GTEST_SKIP() << "this build has no aarch64 launcher image: its cross toolchain was not found when CMake ran";
  }
  // Scripts, and ELF files too short to name a machine, fall back to this architecture when --arch
  // is absent.
  const std::string build_machine = build_machine_architecture().name;
  const std::string script = "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string label;
    EntryStream stream;
    std::vector<std::string> options;
    std::string architecture;  // of the launcher; empty: refused
    std::string refusal;       // the message's text after "morvax: error: "
  };
  // In the refusals the entry name is escaped: the newline shows as \x0a and the backslash
  // doubled.
  const std::vector<Case> cases = {
      {"x86-64 program",
       EntryStream().file("bin/app", harness::read_file(MORVAX_PROBE_EXECUTABLE), 1),
       {},
       "x86_64",
       ""},
      {"aarch64 program",
       EntryStream().file("app", harness::read_file(MORVAX_AARCH64_PROBE_EXECUTABLE), 1),
       {},
       "aarch64",
       ""},
      {"aarch64 program, --arch aarch64",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), 1),
       {"--arch", "aarch64"},
       "aarch64",
       ""},
      {"script", EntryStream().file("run", script, 1), {}, build_machine, ""},
      {"script, --arch aarch64", EntryStream().file("run", script, 1), {"--arch", "aarch64"}, "aarch64", ""},
      {"script, --arch x86_64", EntryStream().file("run", script, 1), {"--arch", "x86_64"}, "x86_64", ""},
      {"link first", EntryStream().link("run", "real").file("real", script, 1), {"--arch", "aarch64"}, "aarch64", ""},
      // Unchecked: the check refuses a main program no kernel starts.
      {"shorter than an ELF header",
       EntryStream().file("run", std::string(ELFMAG) + "\2\1", 1),
       {"--no-verify"},
       build_machine,
       ""},
      {"aarch64 program, --arch x86_64",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), 1),
       {"--arch", "x86_64"},
       "",
       "the main program 'app' is for aarch64, not for x86_64 as --arch asks"},
      {"x86-64 program, --arch aarch64",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, EM_X86_64), 1),
       {"--arch", "aarch64"},
       "",
       "the main program 'app' is for x86_64, not for aarch64 as --arch asks"},
      {"i386 program",
       EntryStream().file("app", elf_header(ELFCLASS32, ELFDATA2LSB, EM_386), 1),
       {},
       "",
       "the main program 'app' is an ELF file for i386, which no launcher runs (morvax makes launchers for x86_64 "
       "and aarch64)"},
      {"32-bit arm program",
       EntryStream().file("app", elf_header(ELFCLASS32, ELFDATA2LSB, EM_ARM), 1),
       {"--arch", "aarch64"},
       "",
       "the main program 'app' is an ELF file for 32-bit arm, which no launcher runs (morvax makes launchers for "
       "x86_64 and aarch64)"},
      {"i386 program whose name holds a newline and a backslash",
       EntryStream().file("a\npp\\", elf_header(ELFCLASS32, ELFDATA2LSB, EM_386), 1),
       {},
       "",
       "the main program 'a\\x0app\\\\' is an ELF file for i386, which no launcher runs (morvax makes launchers for "
       "x86_64 and aarch64)"},
      {"riscv64 program",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, EM_RISCV), 1),
       {},
       "",
       "the main program 'app' is an ELF file for riscv64, which no launcher runs (morvax makes launchers for "
       "x86_64 and aarch64)"},
      {"big-endian aarch64 program",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2MSB, EM_AARCH64), 1),
       {},
       "",
       "the main program 'app' is an ELF file for aarch64 (big-endian), which no launcher runs (morvax makes "
       "launchers for x86_64 and aarch64)"},
      {"unknown machine",
       EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, 4711), 1),
       {},
       "",
       "the main program 'app' is an ELF file for 64-bit ELF machine 4711, which no launcher runs (morvax makes "
       "launchers for x86_64 and aarch64)"},
  };
  // Every case gets a fresh scratch directory, so a launcher from an earlier case cannot satisfy
  // the exists checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    harness::ScratchDirectory scratch;
    const std::string payload = scratch / "app.payload";
    const std::string launcher = scratch / "app";
    harness::write_file(payload, harness::block_of(c.stream));
    std::vector<std::string> arguments = {"build", payload, "-o", launcher};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult built = harness::morvax(arguments);
    // A refusal exits 1 with a single line and leaves no launcher file behind.
    if (c.architecture.empty()) {
      EXPECT_EQ(built.status, 1);
      EXPECT_EQ(built.err, "morvax: error: " + c.refusal + "\n");
      EXPECT_FALSE(harness::exists(launcher));
      continue;
    }
    ASSERT_EQ(built.status, 0) << built.err;
    // ASSERT rather than EXPECT, because the checks below dereference expected.
    const LauncherArchitecture* expected = launcher_architecture_named(c.architecture);
    ASSERT_NE(expected, nullptr);
    Image image = image_of(launcher);
    EXPECT_EQ(image.machine, expected->elf_machine);
    // Static (but the build machine's image of a sanitizer build, which
    // runs on its C library), and its payload segment, the last, where
    // every kernel of the architecture can map it whatever its page size.
    ASSERT_FALSE(image.segments.empty());
    bool dynamic_image = false;
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the build machine's launcher is linked dynamically, so the PT_INTERP
    // and PT_DYNAMIC checks are skipped for that image alone; a cross image is still checked.
    dynamic_image = expected == &build_machine_architecture();
#endif
    for (const Elf64_Phdr& segment : image.segments) {
      if (dynamic_image) break;
      EXPECT_NE(segment.p_type, static_cast<uint32_t>(PT_INTERP));
      EXPECT_NE(segment.p_type, static_cast<uint32_t>(PT_DYNAMIC));
    }
    bool found = false;
    for (const Elf64_Phdr& segment : image.segments) {
      // The payload segment is recognised by its load address 0x40000000 alone; every load segment
      // at that address is checked.
      if (segment.p_type != PT_LOAD || segment.p_vaddr != 0x40000000) continue;
      found = true;
      // An offset that is a multiple of the architecture's alignment, together with an end at the
      // file's end, makes the segment the launcher's last bytes.
      EXPECT_EQ(segment.p_offset % expected->segment_alignment, 0u) << segment.p_offset;
      EXPECT_EQ(segment.p_offset + segment.p_filesz, fs::file_size(launcher));
    }
    EXPECT_TRUE(found) << "no payload segment";

    RunResult listed = harness::morvax({"list", launcher});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> lines = harness::lines_of(listed.out);
    ASSERT_FALSE(lines.empty());
    const std::string suffix = ", in a launcher for " + c.architecture;
    // min keeps substr's start in range: a line shorter than the suffix is compared whole and
    // fails instead of throwing.
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::min(lines.back().size(), suffix.size())), suffix)
        << lines.back();
  }
}

// ELF files of another machine than the main program's cannot load where
// the launcher runs it: build names them in a warning, and builds.
TEST(Architecture, ELFFilesForAnotherMachineThanTheMainAreNamed) {
  // Three minimal headers that differ only in their machine.
  const std::string x86_64 = elf_header(ELFCLASS64, ELFDATA2LSB, EM_X86_64);
  const std::string aarch64 = elf_header(ELFCLASS64, ELFDATA2LSB, EM_AARCH64);
  const std::string riscv64 = elf_header(ELFCLASS64, ELFDATA2LSB, EM_RISCV);
  struct Case {
    std::string what;
    EntryStream stream;
    std::string warning;  // empty: none
  };
  EntryStream many = EntryStream().file("app", x86_64, 1);
  // Six aarch64 libraries, so the warning names five and counts the sixth as 1 more.
  for (int i = 1; i <= 6; i++) many.file("lib/l" + std::to_string(i) + ".so", aarch64);
  // A non-ELF entry such as 'data' and a script main program give no warning; files of other
  // machines are grouped per machine, each group naming its own files.
  const Case cases[] = {
      {"one machine", EntryStream().file("app", x86_64, 1).file("lib/x.so", x86_64).file("data", "text"), ""},
      {"a script main", EntryStream().file("app", "#!/bin/sh\n", 1).file("lib/a.so", aarch64), ""},
      {"two other machines",
       EntryStream().file("app", x86_64, 1).file("lib/a.so", aarch64).file("lib/x.so", x86_64).file("r.so", riscv64),
       "the main program 'app' is for x86_64, but the tree holds ELF files for another machine, which it cannot "
       "load: aarch64 ('lib/a.so') riscv64 ('r.so')"},
      {"more than five", many,
       "the main program 'app' is for x86_64, but the tree holds ELF files for another machine, which it cannot "
       "load: aarch64 ('lib/l1.so', 'lib/l2.so', 'lib/l3.so', 'lib/l4.so', 'lib/l5.so' and 1 more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::ScratchDirectory scratch;
    harness::write_file(scratch / "app.payload", harness::block_of(c.stream));
    RunResult built = harness::morvax({"build", scratch / "app.payload", "-o", scratch / "app"});
    // A warning never stops the build: every case exits 0 and leaves a launcher.
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, c.warning.empty() ? "" : "morvax: warning: " + c.warning + "\n");
    EXPECT_TRUE(harness::exists(scratch / "app"));
  }
}

// Each image is found by its machine among the names this morvax was built
// with: beside a morvax that has only its own, an aarch64 program is
// refused in one line that names what is missing.
TEST(Architecture, AMissingImageIsNamed) {
  harness::ScratchDirectory scratch;
  fs::create_directories(scratch / "bin");
  // morvax is copied with only its own image into a fresh bin directory, so no cross image lies
  // beside the copy.
  fs::copy_file(MORVAX_EXECUTABLE, scratch / "bin/morvax");
  // The image lies beside the command (in the configuration's directory
  // of a multi-config build).
  fs::copy_file(fs::path(MORVAX_EXECUTABLE).parent_path() / "morvax-launcher", scratch / "bin/morvax-launcher");
  harness::write_file(scratch / "app.payload",
                      harness::block_of(EntryStream().file("app", elf_header(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), 1)));
  harness::RunOptions options;
  options.arguments = {"build", scratch / "app.payload", "-o", scratch / "app"};
  // harness::run starts the copy, not the morvax that harness::morvax runs.
  RunResult refused = harness::run(scratch / "bin/morvax", options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(harness::lines_of(refused.err).size(), 1u) << refused.err;
  // rfind at position 0 is a prefix test: the names the message goes on to list are not pinned.
  EXPECT_EQ(refused.err.rfind("morvax: error: no launcher image for aarch64 here: none of morvax-launcher", 0), 0u)
      << refused.err;
  EXPECT_FALSE(harness::exists(scratch / "app"));

  // The build machine's own image is still found, and serves a script.
  harness::write_file(scratch / "script.payload", harness::block_of(EntryStream().file("run", "#!/bin/sh\n", 1)));
  // --arch names the build machine, so the copied image alone is enough for the script.
  options.arguments = {"build",  scratch / "script.payload",       "-o", scratch / "script",
                       "--arch", build_machine_architecture().name};
  RunResult built = harness::run(scratch / "bin/morvax", options);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(image_of(scratch / "script").machine, build_machine_architecture().elf_machine);
}

// An --arch value other than the two launcher names is a usage error with status 2, and the
// message points at the command's own help, so 'arm64' is refused.
TEST(Architecture, ArchTakesOnlyTheLaunchersArchitectures) {
  harness::ScratchDirectory scratch;
  for (const std::string command : {"build", "onefile"}) {
    SCOPED_TRACE(command);
    RunResult refused = harness::morvax({command, scratch / "in", "-o", scratch / "out", "--arch", "arm64"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "morvax: error: --arch takes one of x86_64 and aarch64, not 'arm64' (see 'morvax help " +
                               command + "')\n");
  }
  // Under pack, even a name that build accepts gives status 2.
  RunResult refused = harness::morvax({"pack", scratch / "in", "-o", scratch / "out", "--arch", "aarch64"});
  EXPECT_EQ(refused.status, 2) << "pack makes no launcher";
}

}  // namespace
