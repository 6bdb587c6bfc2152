/*
 * Produces x86-64 assembler source that pulls the block file in with .incbin, in a read-only
 * section aligned to 64 bytes. PAYLOAD_SIZE is the distance between the labels around it, and
 * get_payload_address returns the start label through a RIP-relative lea.
 */
#include "payload_data/payload_assembly.h"

#include <cstdio>

namespace {

std::string assembler_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char byte : text) {
    // Printable ASCII passes through except quote and backslash; any other byte becomes a
    // three-digit octal escape, e.g. a newline becomes \012, which with the NUL fills escape's 5
    // bytes.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      quoted += static_cast<char>(byte);
    } else {
      char escape[5];
      snprintf(escape, sizeof escape, "\\%03o", byte);
      quoted += escape;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string payload_assembly(const std::string& block_path) {
  return
      "\t.section .rodata.morvax_payload,\"a\",@progbits\n"
      "\t.balign 64\n"
      "morvax_payload_start:\n"
      "\t.incbin " + assembler_string(block_path) + "\n"
      "morvax_payload_end:\n"
      "\n"
      "\t.section .rodata.morvax_payload_size,\"a\",@progbits\n"
      "\t.balign 8\n"
      "\t.globl PAYLOAD_SIZE\n"
      "\t.type PAYLOAD_SIZE, @object\n"
      "\t.size PAYLOAD_SIZE, 8\n"
      "PAYLOAD_SIZE:\n"
      "\t.quad morvax_payload_end - morvax_payload_start\n"
      "\n"
      "\t.text\n"
      "\t.globl get_payload_address\n"
      "\t.type get_payload_address, @function\n"
      "get_payload_address:\n"
      "\tleaq morvax_payload_start(%rip), %rax\n"
      "\tret\n"
      "\t.size get_payload_address, . - get_payload_address\n"
      "\n"
      "\t.section .note.GNU-stack,\"\",@progbits\n";
}
