// The carried loader of a portable tree (`morvax pack --collect-libraries`):
// the command writes every ELF executable of the tree with a program
// interpreter field that holds a long placeholder, and a table of where
// those fields are; the launcher, once the tree is unpacked and before
// anything of it runs, writes the carried loader's real path into each.
// The kernel then starts every one of them (the main program, and any the
// program starts by path) on the carried loader, and /proc/self/exe of each
// is that program. Shared by the launcher and the command.
//
// The table is the tree's file interpreter_table_name:
//   "morvax:I" | loader's entry name NUL | records, each:
//   entry name NUL | u64 file offset of the field | u64 field size
// The field size counts the NUL the written path ends with.
#pragma once

#include <stddef.h>

constexpr char interpreter_table_name[] = ".morvax/interpreter";
constexpr char interpreter_table_marker[8] = {'m', 'o', 'r', 'v', 'a', 'x', ':', 'I'};
// The placeholder's size, its NUL included: room for a target directory of
// about 1000 bytes (the kernel takes up to 4096).
constexpr size_t interpreter_field_size = 1024;
// The table is read whole into a buffer of this size.
constexpr size_t interpreter_table_capacity = 65536;

// Reads the table, if the tree unpacked in the directory open as
// directory_descriptor has one, and writes into each listed field the
// path of the carried loader below final_directory (where the programs
// will run from: the kept directory, for a cached launch, whose sibling is
// unpacked now). A null final_directory refuses a tree with a table: no
// path would name the carried loader safely. Called once, before the tree
// is published or run; a failure ends the launch with one line.
void patch_interpreters(int directory_descriptor, const char* final_directory);
