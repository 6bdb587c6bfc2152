// Launchers damaged on the way to the user (a copy or download cut short, a
// flipped bit): refused with one line before anything is decoded, written
// or published.
#include <elf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;
using harness::EntryStream;
using harness::RunOptions;
using harness::RunResult;

// Larger than the launcher image (also the sanitizer build's, over a
// megabyte), so that half of the file ends inside the
// block: a launcher cut inside its own code cannot run to say so.
EntryStream large_program() {
  std::mt19937_64 generator(11);
  std::string data(4 << 20, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho ran\n", 1);
  stream.file("data/big", data);
  return stream;
}

// A block well below a page, which the launch digests through its mapping
// rather than by reading its file.
EntryStream small_program() {
  EntryStream stream;
  stream.file("bin/app", "#!/bin/sh\necho ran\n", 1);
  return stream;
}

struct DamagedLaunch {
  harness::ScratchDirectory scratch;
  std::string tmp = scratch / "tmp";
  std::string cache = scratch / "cache";
  std::string launcher;
  std::string bytes;

  explicit DamagedLaunch(bool cached, const EntryStream& program = large_program()) {
    fs::create_directory(tmp);
    launcher = harness::build_launcher(harness::block_of(program), scratch.path(), "app",
                                       cached ? std::vector<std::string>{"--cached"} : std::vector<std::string>{});
    bytes = harness::read_file(launcher);
  }

  RunResult run(const std::string& damaged) const {
    std::string path = scratch / "damaged";
    harness::write_file(path, damaged, 0755);
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    options.env["XDG_CACHE_HOME"] = cache;
    return harness::run(path, options);
  }

  bool nothing_written() const { return fs::is_empty(tmp) && !fs::exists(cache); }

  // The launcher with one bit of the byte at offset flipped is refused with
  // message (on standard output) and writes nothing.
  void expect_flip_refused(uint64_t offset, const std::string& message) const {
    std::string damaged = bytes;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x10);
    RunResult result = run(damaged);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, message + "\n") << result.err;
    EXPECT_TRUE(nothing_written());
  }
};

TEST(DamagedLauncher, ACutShortFileIsRefusedBeforeItsBlockIsRead) {
  for (bool cached : {false, true}) {
    DamagedLaunch launch(cached);
    const uint64_t size = launch.bytes.size();
    for (uint64_t cut : {uint64_t{100}, uint64_t{3000}, size / 2}) {
      SCOPED_TRACE((cached ? "cached, cut by " : "per-launch, cut by ") + std::to_string(cut));
      ASSERT_GT(size - cut, harness::payload_segment_offset(launch.bytes)) << "the cut must fall in the block";
      RunResult result = launch.run(launch.bytes.substr(0, size - cut));
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out,
                "Error, the launcher file is incomplete (cut short by " + std::to_string(cut) + " bytes).\n");
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(launch.nothing_written());
    }
  }
}

TEST(DamagedLauncher, AFlippedByteIsRefusedBeforeAnythingIsWritten) {
  for (bool cached : {false, true}) {
    for (bool small : {false, true}) {
      DamagedLaunch launch(cached, small ? small_program() : large_program());
      const uint64_t segment = harness::payload_segment_offset(launch.bytes);
      const uint64_t size = launch.bytes.size();
      struct Place {
        const char* label;
        uint64_t offset;
      };
      const Place places[] = {
          {"the block's length", segment + 1},
          {"the template's length", segment + 8},
          {"the block's digest", segment + 40},
          {"the head's digest", segment + 80},
          {"the first text, or the block's header", segment + 96},
          {"the middle of the frame", segment + (size - segment) / 2},
          {"the trailer", size - 1},
      };
      for (const Place& place : places) {
        SCOPED_TRACE(std::string(cached ? "cached, " : "per-launch, ") + (small ? "small block: " : "large block: ") +
                     place.label);
        launch.expect_flip_refused(place.offset, "Error, the attached data is damaged.");
      }
      // Whole, it runs.
      RunResult whole = launch.run(launch.bytes);
      EXPECT_EQ(whole.out, "ran\n") << whole.err;
    }
  }
}

Elf64_Ehdr elf_header_of(const std::string& bytes) {
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  return header;
}

// Section header number i of the image.
Elf64_Shdr section_header(const std::string& bytes, size_t i) {
  Elf64_Shdr entry;
  memcpy(&entry, bytes.data() + elf_header_of(bytes).e_shoff + i * sizeof entry, sizeof entry);
  return entry;
}

// Where the named section of the image lies in the file: its offset and
// size, from the section headers (zero when there is none of that name).
std::pair<uint64_t, uint64_t> section_of(const std::string& bytes, const std::string& wanted) {
  const Elf64_Ehdr header = elf_header_of(bytes);
  auto section = [&](size_t i) { return section_header(bytes, i); };
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; i++) {
    Elf64_Shdr entry = section(i);
    if (bytes.c_str() + names.sh_offset + entry.sh_name == wanted) return {entry.sh_offset, entry.sh_size};
  }
  return {0, 0};
}

// Where the code that the check itself runs (the digest's) ends, when
// offset lies in it: an image that carries its symbols (the sanitizers'
// build) says which function holds offset. offset itself otherwise, and in
// an image without symbols. So that a code byte flipped half-way is one
// that runs only after the check, wherever the linker put the digest.
uint64_t past_the_checks_own_code(const std::string& bytes, uint64_t offset) {
  const Elf64_Ehdr header = elf_header_of(bytes);
  auto section = [&](size_t i) { return section_header(bytes, i); };
  const auto [text, text_size] = section_of(bytes, ".text");
  uint64_t text_address = 0;
  for (size_t i = 0; i < header.e_shnum; i++) {
    if (section(i).sh_offset == text && section(i).sh_size == text_size) text_address = section(i).sh_addr;
  }
  for (size_t i = 0; i < header.e_shnum; i++) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr names = section(symbols.sh_link);
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      memcpy(&symbol, bytes.data() + symbols.sh_offset + at, sizeof symbol);
      const uint64_t start = symbol.st_value - text_address + text;
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || offset < start || offset >= start + symbol.st_size) continue;
      const std::string name = bytes.c_str() + names.sh_offset + symbol.st_name;
      if (name.find("digest") != std::string::npos || name.find("XXH") != std::string::npos) {
        return past_the_checks_own_code(bytes, start + symbol.st_size);
      }
    }
  }
  return offset;
}

// The launcher's own bytes, in front of its payload segment: its code, its
// data, its headers. A flipped byte there could make it unpack a wrong
// tree (a misspelt name, a program that differs) and, cached, publish it
// as complete; it is refused instead, before anything is made or run.
TEST(DamagedLauncher, AFlippedByteInTheLauncherItselfIsRefusedBeforeAnythingIsWritten) {
  for (bool cached : {false, true}) {
    DamagedLaunch launch(cached);
    Elf64_Ehdr header;
    memcpy(&header, launch.bytes.data(), sizeof header);
    const auto [text, text_size] = section_of(launch.bytes, ".text");
    const auto [rodata, rodata_size] = section_of(launch.bytes, ".rodata");
    const auto [data, data_size] = section_of(launch.bytes, ".data");
    ASSERT_GT(text_size, 0u);
    ASSERT_GT(rodata_size, 0u);
    struct Place {
      const char* label;
      uint64_t offset;
    };
    // Code and data that run or are read only after the check, so that
    // the damage cannot show before it (most of the code is the decoder's).
    const Place places[] = {
        {"the ELF header's section header offset", offsetof(Elf64_Ehdr, e_shoff) + 1},
        {"the ELF header's padding", EI_PAD + 2},
        {"the code, half-way", past_the_checks_own_code(launch.bytes, text + text_size / 2)},
        {"the code, three quarters in", past_the_checks_own_code(launch.bytes, text + text_size * 3 / 4)},
        {"the read-only data, half-way", rodata + rodata_size / 2},
        {"the read-only data's last byte", rodata + rodata_size - 1},
        {"the initialised data", data + data_size / 2},
        {"the section headers", header.e_shoff + header.e_shentsize * header.e_shnum / 2},
    };
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(cached ? "cached: " : "per-launch: ") + place.label + " at " +
                   std::to_string(place.offset));
      ASSERT_LT(place.offset, harness::payload_segment_offset(launch.bytes));
      launch.expect_flip_refused(place.offset, "Error, the launcher file is damaged.");
    }
    // Whole, it runs, and the command's readers take it as it is.
    RunResult whole = launch.run(launch.bytes);
    EXPECT_EQ(whole.out, "ran\n") << whole.err;
    RunResult listed = harness::morvax({"list", launch.launcher});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("data/big"), std::string::npos) << listed.out;
  }
}

// A whole file whose payload segment's program header is damaged asks for
// more bytes than it holds, as a file cut short does: it is called damaged,
// not incomplete by some megabytes.
TEST(DamagedLauncher, AFlippedBitInTheSegmentsOffsetIsDamageNotACut) {
  for (bool cached : {false, true}) {
    DamagedLaunch launch(cached);
    Elf64_Ehdr header;
    memcpy(&header, launch.bytes.data(), sizeof header);
    uint64_t offset_field = 0;
    for (int i = 0; i < header.e_phnum; i++) {
      Elf64_Phdr program;
      uint64_t at = header.e_phoff + i * sizeof program;
      memcpy(&program, launch.bytes.data() + at, sizeof program);
      if (program.p_type == PT_LOAD) offset_field = at + offsetof(Elf64_Phdr, p_offset);
    }
    // Each sets one bit of the offset, the lowest clear one from the
    // given one up: the segment moves on by a multiple of the page size,
    // so that the kernel still maps it, and the file seems short.
    const std::pair<const char*, int> flips[] = {
        {"16 MiB or more on, past the file's end", 24},
        {"1 MiB or more on", 20},
        {"64 KiB or more on", 16},
        {"4 KiB or more on", 12},
    };
    for (const auto& [label, lowest] : flips) {
      SCOPED_TRACE(std::string(cached ? "cached: " : "per-launch: ") + label);
      std::string damaged = launch.bytes;
      uint64_t offset = 0;
      memcpy(&offset, damaged.data() + offset_field, sizeof offset);
      int bit = lowest;
      while ((offset >> bit) & 1) bit++;
      offset |= uint64_t{1} << bit;
      memcpy(damaged.data() + offset_field, &offset, sizeof offset);
      RunResult result = launch.run(damaged);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out, "Error, the launcher file is damaged.\n") << result.err;
      EXPECT_TRUE(launch.nothing_written());
    }
  }
}

// A launcher installed execute-only (mode 0711) cannot be opened by the
// user who runs it: the digest is then taken through the mapping, and the
// check holds the same.
TEST(DamagedLauncher, AnExecuteOnlyLauncherIsCheckedAsWell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the launcher as a user who cannot read it";
  constexpr uid_t user = 41003;
  DamagedLaunch launch(false);
  chmod(launch.scratch.path().c_str(), 0755);
  ASSERT_EQ(chown(launch.tmp.c_str(), user, user), 0);
  std::string damaged = launch.bytes;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
  for (const auto& [label, bytes, expected] :
       {std::tuple<const char*, const std::string&, const char*>{"whole", launch.bytes, "ran\n"},
        {"damaged", damaged, "Error, the attached data is damaged.\n"}}) {
    SCOPED_TRACE(label);
    std::string path = launch.scratch / (std::string(label) + "-launcher");
    harness::write_file(path, bytes, 0711);
    RunOptions options;
    options.env["TMPDIR"] = launch.tmp;
    options.before_exec = harness::as_user(user);
    RunResult result = harness::run(path, options);
    EXPECT_EQ(result.out, expected) << result.err;
    EXPECT_TRUE(fs::is_empty(launch.tmp));
  }
}

}  // namespace
