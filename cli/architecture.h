// The machines morvax makes launchers for, and what the first bytes of an
// ELF file say about the machine it runs on. The launcher image of each
// architecture is the same launcher, compiled for it; `morvax build` picks
// the one the main program needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct LauncherArchitecture {
  const char* name;  // as `--arch` takes it and `morvax list` shows it
  uint16_t elf_machine;
  // The file offset of a launcher's payload segment is a multiple of this,
  // the largest page size of the architecture's kernels, so that every one
  // of them can map the segment where the image was linked to find it.
  uint64_t segment_alignment;
};

// x86_64 and aarch64, in this order.
extern const LauncherArchitecture launcher_architectures[];
extern const size_t launcher_architecture_count;

// Null when there is none of that name or machine.
const LauncherArchitecture* launcher_architecture_named(const std::string& name);
const LauncherArchitecture* launcher_architecture_of_machine(uint16_t elf_machine);
// The architecture this morvax itself runs on: the default for a main
// program that is not an ELF file.
const LauncherArchitecture& build_machine_architecture();
// "x86_64 and aarch64"
std::string launcher_architecture_names();

// The identification of an ELF file, from its first bytes.
struct ElfIdentity {
  bool is_64_bit = false;
  bool is_little_endian = false;
  uint16_t machine = 0;
};

// False when bytes do not begin an ELF file (or are too few to tell its
// machine).
bool read_elf_identity(const unsigned char* bytes, size_t size, ElfIdentity* identity);
// The architecture whose launcher runs such a file: a 64-bit
// little-endian ELF file of one of the machines above; null for any other.
const LauncherArchitecture* launcher_architecture_of(const ElfIdentity& identity);
// A name for the machine of any ELF file, for messages: "aarch64",
// "32-bit arm", "riscv64", "s390x", ... or "ELF machine 4711".
std::string elf_machine_description(const ElfIdentity& identity);
