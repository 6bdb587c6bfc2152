/*
 * Keeps a static table of the two launcher architectures, x86_64 then aarch64, and looks entries
 * up by `--arch` name or ELF machine number, returning a pointer into the table or null.
 * `read_elf_identity` takes an ELF file's first bytes and reads its class, byte order and
 * e_machine, the last in the file's own byte order. `launcher_architecture_of` keeps only 64-bit
 * little-endian identities before the machine lookup. `elf_machine_description` names any identity
 * for messages. Nothing here changes state after startup.
 */
#include "cli/architecture.h"

#include <elf.h>
#include <string.h>

#ifndef EM_LOONGARCH
// Some elf.h headers lack this machine; it is used only by the description table.
#define EM_LOONGARCH 258
#endif

// The order is the one `launcher_architecture_names` prints.
const LauncherArchitecture launcher_architectures[] = {
    {"x86_64", EM_X86_64, 4096},
    // Kernels for aarch64 run on pages of 4, 16 or 64 KiB.
    {"aarch64", EM_AARCH64, 65536},
};
const size_t launcher_architecture_count = sizeof launcher_architectures / sizeof launcher_architectures[0];

const LauncherArchitecture* launcher_architecture_named(const std::string& name) {
  for (const LauncherArchitecture& architecture : launcher_architectures) {
    if (name == architecture.name) return &architecture;
  }
  return nullptr;
}

const LauncherArchitecture* launcher_architecture_of_machine(uint16_t elf_machine) {
  for (const LauncherArchitecture& architecture : launcher_architectures) {
    if (elf_machine == architecture.elf_machine) return &architecture;
  }
  return nullptr;
}

// Both build machines have table entries, so the lookup here never yields null.
const LauncherArchitecture& build_machine_architecture() {
#if defined(__x86_64__)
  return *launcher_architecture_of_machine(EM_X86_64);
#elif defined(__aarch64__)
  return *launcher_architecture_of_machine(EM_AARCH64);
#else
#error "morvax runs on x86-64 and aarch64 only"
#endif
}

std::string launcher_architecture_names() {
  std::string names;
  for (size_t i = 0; i < launcher_architecture_count; i++) {
    // Separators go before each later name: ", " between names and " and " before the last, e.g.
    // three names a, b, c give "a, b and c".
    if (i > 0) names += i + 1 == launcher_architecture_count ? " and " : ", ";
    names += launcher_architectures[i].name;
  }
  return names;
}

bool read_elf_identity(const unsigned char* bytes, size_t size, ElfIdentity* identity) {
  // e_machine follows e_ident and e_type in either class.
  constexpr size_t machine_offset = EI_NIDENT + 2;
  // e_ident is 16 bytes and e_type 2, so machine_offset is 18 and at least 20 bytes are needed.
  if (size < machine_offset + 2 || memcmp(bytes, ELFMAG, SELFMAG) != 0) return false;
  if (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64) return false;
  if (bytes[EI_DATA] != ELFDATA2LSB && bytes[EI_DATA] != ELFDATA2MSB) return false;
  identity->is_64_bit = bytes[EI_CLASS] == ELFCLASS64;
  identity->is_little_endian = bytes[EI_DATA] == ELFDATA2LSB;
  const unsigned char* machine = bytes + machine_offset;
  // For example, bytes 0x3E 0x00 in a little-endian file give 62, EM_X86_64.
  identity->machine = identity->is_little_endian ? static_cast<uint16_t>(machine[0] | machine[1] << 8)
                                                 : static_cast<uint16_t>(machine[1] | machine[0] << 8);
  return true;
}

const LauncherArchitecture* launcher_architecture_of(const ElfIdentity& identity) {
  // A 32-bit or big-endian file of a listed machine, such as x32, gets no launcher.
  if (!identity.is_64_bit || !identity.is_little_endian) return nullptr;
  return launcher_architecture_of_machine(identity.machine);
}

std::string elf_machine_description(const ElfIdentity& identity) {
  struct Known {
    uint16_t machine;
    const char* name_32;  // null: the machine has no such class
    const char* name_64;
  };
  static const Known known[] = {
      {EM_X86_64, "x32", "x86_64"},
      {EM_AARCH64, "aarch64 ILP32", "aarch64"},
      {EM_386, "i386", nullptr},
      {EM_ARM, "32-bit arm", nullptr},
      {EM_RISCV, "riscv32", "riscv64"},
      {EM_PPC, "ppc", nullptr},
      {EM_PPC64, nullptr, "ppc64"},
      {EM_S390, "s390", "s390x"},
      {EM_MIPS, "mips", "mips64"},
      {EM_SPARCV9, nullptr, "sparc64"},
      {EM_LOONGARCH, "loongarch32", "loongarch64"},
  };
  std::string name;
  // A machine with no name for the file's class leaves name empty; a 64-bit EM_386 file becomes
  // "64-bit ELF machine 3".
  for (const Known& entry : known) {
    const char* candidate = identity.is_64_bit ? entry.name_64 : entry.name_32;
    if (entry.machine == identity.machine && candidate != nullptr) name = candidate;
  }
  if (name.empty()) {
    name = std::string(identity.is_64_bit ? "64-bit" : "32-bit") + " ELF machine " + std::to_string(identity.machine);
  }
  // The usual byte order of each machine goes unsaid.
  bool usually_little = identity.machine != EM_S390 && identity.machine != EM_SPARCV9 && identity.machine != EM_PPC;
  if (identity.is_little_endian != usually_little) {
    name += identity.is_little_endian ? " (little-endian)" : " (big-endian)";
  }
  return name;
}
