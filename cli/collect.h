// `morvax pack --collect-libraries`: makes a portable tree. Every ELF object
// of the tree is read (with elfutils' libelf), and the closure of the
// libraries it needs is resolved by the build machine's own loader in its
// list mode (`ld.so --list`: DT_RPATH and DT_RUNPATH with $ORIGIN, the
// loader's cache, its default directories), each library found outside
// the tree taken from its real file (alternatives links followed). The
// payload then carries, besides the tree, collected_directory with those
// libraries under the names they are needed by and the loader the main
// program names, and the table of launcher/interpreter_patch.h.
//
// The copies of the tree's ELF executables that go into the payload are
// rewritten with patchelf (the tree on disk is not changed): their program
// interpreter becomes a placeholder that the launcher replaces with the
// carried loader's path, and their run path, as DT_RPATH (searched before
// LD_LIBRARY_PATH and for every library the program loads that has no
// DT_RUNPATH), leads to collected_directory relative to $ORIGIN. An object
// with a DT_RUNPATH, which hides the program's DT_RPATH from what it
// needs, is rewritten so too.
//
// What a collection cannot carry is named at pack time in one line each: a
// library not found is refused (unless --no-collect leaves it to the
// host), an object of another machine than the main program's is refused,
// a program that calls dlopen and set-user-ID programs are named in
// warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char collected_directory[] = ".morvax/lib";

struct CollectOptions {
  bool enabled = false;
  // --collect-library: names the loader's cache knows, or absolute paths.
  std::vector<std::string> libraries;
  // --no-collect: globs matched against a library's name and its file's.
  std::vector<std::string> excluded;
  // Where the libraries of another machine are read from (--sysroot).
  std::string sysroot;
  // Each collected library named on standard error.
  bool verbose = false;
};

// One regular file of the tree, as the pack walk found it.
struct TreeFile {
  std::string name;  // in the payload
  std::string path;  // where it is read from
};

// How a copy is rewritten before it goes into the payload.
struct ObjectRewrite {
  bool interpreter = false;  // the placeholder, recorded in the table
  bool set_run_path = false;
  std::string run_path;
};

struct CollectedFile {
  std::string name;         // in the payload
  std::string source;       // read from here; empty: the table
  std::string link_target;  // not empty: a symbolic link to this
  bool executable = false;
  ObjectRewrite rewrite;
};

struct Collection {
  // Rewrites of the tree's own files, by entry name.
  std::vector<std::pair<std::string, ObjectRewrite>> rewritten;
  // What the payload carries besides the tree; the table last.
  std::vector<CollectedFile> added;
  std::string loader_name;  // the loader's entry name
};

// Resolves what the tree's files need. main_name is the main program's
// entry name after links; tree_root the tree's real path (empty when the
// tree is one program from elsewhere). Throws a Failure for what cannot be
// carried.
Collection collect_libraries(const std::vector<TreeFile>& files, const std::string& main_name,
                             const std::string& tree_root, const CollectOptions& options);

// Writes source's bytes to copy (a fresh file), rewrites the copy and
// returns the file offset and size of its interpreter field (0, 0 when it
// was not asked for).
std::pair<uint64_t, uint64_t> rewrite_object(const std::string& source, const std::string& copy,
                                             const ObjectRewrite& rewrite);

// The table's bytes (launcher/interpreter_patch.h).
struct InterpreterField {
  std::string name;
  uint64_t offset;
  uint64_t size;
};
std::string interpreter_table(const std::string& loader_name, const std::vector<InterpreterField>& fields);
