/*
 * Gathers the host's shared libraries and loader that a tree's programs need, so a launcher can
 * carry them, and prepares the rewrites that make the tree's objects use them. Collector reads
 * every tree file as ELF and takes a reference program whose loader and machine the tree must
 * share. It has that loader, under a qemu emulator when there is a sysroot, list each dynamic
 * object's closure, and keeps a name-to-real-path map of what lies outside the tree and is not
 * excluded. run then chooses each object's rewrite and the files to add. rewrite_object patches a
 * copy with patchelf and reports where its placeholder interpreter lies, and interpreter_table
 * packs those places into one block.
 */
#include "cli/collect.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gelf.h>
#include <libelf.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cli/common.h"
#include "launcher/interpreter_patch.h"
#include "payload/format.h"

// Read to build each child's environment in output_of, after filtering.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// What the collection reads of one ELF object.
struct ElfObject {
  std::string name;  // in the payload, or the library's name
  std::string path;
  int machine = 0;
  int elf_class = 0;
  // Set only when a PT_INTERP segment lies wholly inside the file; interpreter then holds its text
  // up to the first NUL.
  bool has_interpreter = false;
  std::string interpreter;
  bool dynamic = false;  // has a dynamic section
  std::vector<std::string> needed;
  // When an object has several DT_RPATH or DT_RUNPATH entries, the last one read is kept.
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
  // True only when dlopen is an undefined dynamic symbol, that is, when the object imports it
  // rather than defining it.
  bool calls_dlopen = false;
  bool set_id = false;
};

// Also forms the emulator's name in list: x86-64 gives "/usr/bin/qemu-x86-64-static". An unknown
// machine gives "machine N", which then names no emulator.
std::string machine_name(int machine, int elf_class) {
  switch (machine) {
    case EM_X86_64:
      return elf_class == ELFCLASS32 ? "x32" : "x86-64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    default:
      return "machine " + std::to_string(machine);
  }
}

// elf_version must succeed before any other libelf call. The flag is set only after it does, so a
// failed check repeats on the next call.
void start_libelf() {
  static bool started = false;
  if (!started && elf_version(EV_CURRENT) == EV_NONE) throw Failure("libelf is older than the ELF it reads");
  started = true;
}

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// The object at path, or nothing when it is not ELF at all.
std::optional<ElfObject> read_object(const std::string& path, const std::string& name) {
  start_libelf();
  // O_NONBLOCK and O_NOCTTY keep a FIFO in the tree from blocking the open and a terminal device
  // from becoming the controlling terminal.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) fail_errno("couldn't read '" + path + "'");
  std::unique_ptr<int, void (*)(int*)> closer(&file, [](int* fd) { close(*fd); });
  char magic[4];
  // A file shorter than four bytes, or one without the ELF magic, is simply not ELF and yields
  // nothing rather than an error.
  if (pread(file, magic, sizeof magic, 0) != sizeof magic || memcmp(magic, ELFMAG, SELFMAG) != 0) return std::nullopt;
  struct stat status;
  if (fstat(file, &status) != 0) fail_errno("couldn't read '" + path + "'");
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file, ELF_C_READ, nullptr));
  GElf_Ehdr header;
  // Once the magic matches, a file libelf cannot parse is an error rather than being skipped.
  if (elf == nullptr || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr) {
    throw Failure("'" + path + "' begins as ELF but libelf cannot read it: " + elf_errmsg(-1));
  }
  ElfObject object;
  object.name = name;
  object.path = path;
  object.machine = header.e_machine;
  object.elf_class = header.e_ident[EI_CLASS];
  object.set_id = (status.st_mode & (S_ISUID | S_ISGID)) != 0;
  size_t headers = 0;
  // A program header count that cannot be read is treated as none.
  if (elf_getphdrnum(elf.get(), &headers) != 0) headers = 0;
  for (size_t i = 0; i < headers; i++) {
    GElf_Phdr program;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &program) == nullptr || program.p_type != PT_INTERP) continue;
    size_t size = 0;
    const char* bytes = elf_rawfile(elf.get(), &size);
    // strnlen at 159 caps the copy at p_filesz, so an interpreter text without a NUL cannot read
    // past its segment.
    if (bytes == nullptr || program.p_offset >= size || program.p_filesz > size - program.p_offset) continue;
    object.has_interpreter = true;
    object.interpreter.assign(bytes + program.p_offset, strnlen(bytes + program.p_offset, program.p_filesz));
  }
  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
       section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr section_header;
    if (gelf_getshdr(section, &section_header) == nullptr) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    // Skipping sections whose entry size is zero keeps the division on the next line safe.
    if (data == nullptr || section_header.sh_entsize == 0) continue;
    size_t count = section_header.sh_size / section_header.sh_entsize;
    if (section_header.sh_type == SHT_DYNAMIC) {
      object.dynamic = true;
      for (size_t i = 0; i < count; i++) {
        GElf_Dyn entry;
        if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) break;
        if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_RPATH && entry.d_tag != DT_RUNPATH) continue;
        // The strings live in the section that sh_link names, the dynamic string table.
        const char* text = elf_strptr(elf.get(), section_header.sh_link, entry.d_un.d_val);
        if (text == nullptr) continue;
        if (entry.d_tag == DT_NEEDED) object.needed.emplace_back(text);
        if (entry.d_tag == DT_RPATH) object.rpath = text;
        if (entry.d_tag == DT_RUNPATH) object.runpath = text;
      }
    } else if (section_header.sh_type == SHT_DYNSYM) {
      for (size_t i = 0; i < count; i++) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) break;
        if (symbol.st_shndx != SHN_UNDEF) continue;
        const char* text = elf_strptr(elf.get(), section_header.sh_link, symbol.st_name);
        if (text != nullptr && strcmp(text, "dlopen") == 0) object.calls_dlopen = true;
      }
    }
  }
  return object;
}

// The lines of a tool's output (the loader's list, ldconfig's cache), each
// without the indentation in front of it.
std::vector<std::string> indented_lines(const std::string& output) {
  // "\tlibc.so.6 => /lib/libc.so.6" becomes "libc.so.6 => /lib/libc.so.6". A final newline adds no
  // empty line, but a blank line inside the output becomes an empty string.
  std::vector<std::string> lines;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    line.erase(0, line.find_first_not_of(" \t"));
    lines.push_back(std::move(line));
  }
  return lines;
}

// Runs argv and returns what it wrote on standard output, and on standard
// error too when both_streams. The exit status goes to *status.
std::string output_of(const std::vector<std::string>& argv, int* status,
                      const std::vector<std::string>& more_environment = {}, bool both_streams = false) {
  int pipe_ends[2];
  // dup2 clears close-on-exec on the child's stdout and stderr, so those are the child's only ends
  // of the pipe. Closing the parent's write end at 234 lets read see EOF once the child exits.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail_errno("couldn't make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  if (both_streams) posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  // LD_PRELOAD would add its own libraries to every list.
  std::vector<char*> environment;
  // LD_WARN and any LD_TRACE_ variable are dropped as well, so only more_environment turns on list
  // mode, and ldconfig and patchelf never run in it.
  for (char** variable = environ; *variable != nullptr; variable++) {
    if (strncmp(*variable, "LD_PRELOAD=", 11) != 0 && strncmp(*variable, "LD_WARN=", 8) != 0 &&
        strncmp(*variable, "LD_TRACE_", 9) != 0) {
      environment.push_back(*variable);
    }
  }
  for (const std::string& variable : more_environment) environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn searches no PATH, so argv[0] must be a full path.
  int error_number = posix_spawn(&child, words[0], &actions, nullptr, words.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (error_number != 0) {
    close(pipe_ends[0]);
    errno = error_number;
    fail_errno("couldn't run '" + argv[0] + "'");
  }
  std::string output;
  char buffer[8192];
  // The whole output is read before waitpid, so a child that fills the pipe cannot block forever.
  // Reads interrupted by signals are retried.
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return output;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether path lies below directory (both real paths).
bool is_below(const std::string& path, const std::string& directory) {
  // The '/' check keeps "/opt/tree2/x" from counting as below "/opt/tree". A path equal to the
  // directory, or any path compared with an empty directory, is not below.
  return !directory.empty() && path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

std::string real_path(const std::string& path) {
  std::error_code error;
  // canonical resolves every symlink, so two names for one file give equal strings. A path that
  // does not exist raises Failure.
  fs::path real = fs::canonical(path, error);
  if (error) throw Failure("couldn't follow '" + path + "': " + error.message());
  return real.string();
}

// The placeholder the launcher overwrites: its size, NUL included, is
// interpreter_field_size, and it names nothing that exists.
std::string interpreter_placeholder() {
  std::string text = "/";
  while (text.size() < interpreter_field_size - 1) text += "morvax-carried-loader-placeholder/";
  text.resize(interpreter_field_size - 1);
  return text;
}

class Collector {
 public:
  Collector(const std::string& tree_root, const CollectOptions& options) : tree_root_(tree_root), options_(options) {
    // Every pattern starts out unmatched; excluded() erases those that match, and run warns of
    // what remains.
    for (const std::string& pattern : options.excluded) unmatched_exclusions_.insert(pattern);
  }

  Collection run(const std::vector<TreeFile>& files, const std::string& main_name) {
    for (const TreeFile& file : files) {
      // Entries under ".morvax/" are refused, since collected files are added there.
      if (file.name.rfind(".morvax/", 0) == 0) {
        throw Failure("'" + file.path + "' lies in .morvax, where --collect-libraries puts what it collects");
      }
      // Files that are not ELF, such as scripts and data, stay out of tree_ and are neither
      // checked nor rewritten.
      if (std::optional<ElfObject> object = read_object(file.path, file.name)) tree_.push_back(std::move(*object));
    }
    const ElfObject* main = reference(main_name);
    if (main == nullptr) {
      fprintf(stderr, "morvax: warning: the tree holds no dynamically linked ELF program; nothing collected\n");
      // With no reference program, the empty Collection adds and rewrites nothing.
      return {};
    }
    main_ = *main;
    // Every tree object must match the reference's machine and class, or the whole collection
    // fails.
    for (const ElfObject& object : tree_) check_machine(object);
    // With sysroot "/srv/arm" and interpreter "/lib/ld.so", the loader run is
    // "/srv/arm/lib/ld.so". The name carried at 306 keeps only the base name "ld.so".
    loader_ = options_.sysroot.empty() ? main_.interpreter : options_.sysroot + main_.interpreter;
    loader_real_ = real_path(loader_);
    Collection collection;
    collection.loader_name = std::string(collected_directory) + "/" + base_name(main_.interpreter);

    for (const ElfObject& object : tree_) {
      if (object.set_id) {
        fprintf(stderr,
                "morvax: warning: '%s' is set-user-ID or set-group-ID, which a launcher does not unpack: it runs "
                "with the caller's privileges\n",
                object.name.c_str());
      }
      // Only dynamic objects with DT_NEEDED entries are listed; static objects and objects needing
      // nothing add no libraries.
      if (object.dynamic && !object.needed.empty()) resolve(object.path, object.name);
    }
    // Asked-for libraries come after the tree's needs, so a name the tree already resolved keeps
    // its first path.
    for (const std::string& library : options_.libraries) add_asked(library);
    for (const std::string& pattern : unmatched_exclusions_) {
      fprintf(stderr, "morvax: warning: --no-collect '%s' matches no library the tree needs\n", pattern.c_str());
    }
    warn_of_dlopen();

    for (const ElfObject& object : tree_) {
      ObjectRewrite rewrite;
      // Only objects naming the reference's own loader get the placeholder; objects naming another
      // loader keep it and run on the host's.
      rewrite.interpreter = object.has_interpreter && object.interpreter == main_.interpreter;
      if (object.has_interpreter && !rewrite.interpreter) {
        fprintf(stderr, "morvax: warning: '%s' names the loader '%s', not the main program's; it runs on the host's\n",
                object.name.c_str(), object.interpreter.c_str());
      }
      // The run path of every program, and of every object whose own
      // DT_RUNPATH would hide the program's.
      if (object.dynamic && !object.needed.empty() && (rewrite.interpreter || object.runpath || object.rpath)) {
        rewrite.set_run_path = true;
        rewrite.run_path = run_path_for(object);
      }
      if (rewrite.interpreter || rewrite.set_run_path) collection.rewritten.emplace_back(object.name, rewrite);
    }
    uint64_t total = 0;
    // libraries_ iterates in name order. If "libfoo.so" and "libfoo.so.1" resolve to one file,
    // "libfoo.so" carries it and "libfoo.so.1" becomes a link to "libfoo.so".
    std::map<std::string, std::string> carried_names;  // real path -> first entry name
    for (const auto& [name, path] : libraries_) {
      CollectedFile file;
      file.name = std::string(collected_directory) + "/" + name;
      auto first = carried_names.find(path);
      if (first != carried_names.end()) {
        file.link_target = base_name(first->second);
      } else {
        carried_names.emplace(path, file.name);
        file.source = path;
        struct stat status;
        // Each real file's size is counted once. When stat fails, the file stays not executable
        // and its size is left out of the total.
        if (stat(path.c_str(), &status) == 0) {
          file.executable = (status.st_mode & S_IXUSR) != 0;
          total += static_cast<uint64_t>(status.st_size);
        }
        std::optional<ElfObject> object = read_object(path, name);
        if (!object) throw Failure("'" + path + "', found for '" + name + "', is not an ELF object");
        check_machine(*object);
        // A carried library that has its own run path gets "$ORIGIN" instead, since every carried
        // library sits in one directory.
        if (object->runpath || object->rpath) {
          file.rewrite.set_run_path = true;
          file.rewrite.run_path = "$ORIGIN";
        }
      }
      if (options_.verbose) {
        // For a link, the first entry's name is printed in place of a source path.
        fprintf(stderr, "morvax: collected %s from %s\n", file.name.c_str(),
                file.link_target.empty() ? path.c_str() : first->second.c_str());
      }
      collection.added.push_back(std::move(file));
    }
    CollectedFile loader;
    loader.name = collection.loader_name;
    // The loader is added on its own unless an entry with its base name already exists. Only
    // add_asked can make one, since resolve skips the loader's name.
    if (libraries_.count(base_name(main_.interpreter)) == 0) {
      loader.source = loader_real_;
      loader.executable = true;
      struct stat status;
      if (stat(loader_real_.c_str(), &status) == 0) total += static_cast<uint64_t>(status.st_size);
      if (options_.verbose) {
        fprintf(stderr, "morvax: collected %s (the loader) from %s\n", loader.name.c_str(), loader_real_.c_str());
      }
      collection.added.push_back(std::move(loader));
    }
    if (options_.verbose) {
      // carried_names counts distinct real files; the loader is not among them.
      fprintf(stderr, "morvax: collected %zu libraries and the loader, %llu bytes\n", carried_names.size(),
              static_cast<unsigned long long>(total));
    }
    if (libraries_.count("libc.so.6") != 0) {
      fprintf(stderr,
              "morvax: warning: the carried C library opens NSS and gconv modules at run time, which the "
              "collection cannot see: --collect-library adds one (as libnss_systemd.so.2)\n");
    }
    // This entry has neither source nor link target; its contents are not set here.
    CollectedFile table;
    table.name = interpreter_table_name;
    collection.added.push_back(std::move(table));
    return collection;
  }

 private:
  // The main program, or where it is no ELF program (a script) the first
  // program of the tree: whose loader and machine the tree takes.
  const ElfObject* reference(const std::string& main_name) const {
    for (const ElfObject& object : tree_) {
      // Here a program is any object with a PT_INTERP segment, and main_name must equal its name
      // in the tree.
      if (object.name == main_name && object.has_interpreter) return &object;
    }
    for (const ElfObject& object : tree_) {
      if (object.has_interpreter) return &object;
    }
    return nullptr;
  }

  void check_machine(const ElfObject& object) const {
    // Class is compared as well as machine, so x32 and x86-64 objects do not mix.
    if (object.machine == main_.machine && object.elf_class == main_.elf_class) return;
    throw Failure("main program '" + main_.name + "' is for " + machine_name(main_.machine, main_.elf_class) +
                  " but '" + object.path + "' is for " + machine_name(object.machine, object.elf_class) +
                  "; a portable tree carries one machine's libraries");
  }

  bool excluded(const std::string& name, const std::string& path) {
    for (const std::string& pattern : options_.excluded) {
      // A pattern may match the needed name or the base name of the real file. fnmatch runs
      // without flags, so '*' also matches '/', and only the first matching pattern is marked as
      // used.
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0 || fnmatch(pattern.c_str(), base_name(path).c_str(), 0) == 0) {
        unmatched_exclusions_.erase(pattern);
        return true;
      }
    }
    return false;
  }

  // The loader's list of what path needs, all of the closure, as name and
  // file ("" when not found).
  std::vector<std::pair<std::string, std::string>> list(const std::string& path) {
    std::vector<std::string> argv;
    if (!options_.sysroot.empty()) {
      // With a sysroot the loader is a foreign binary, so it runs under qemu's user-mode emulator
      // with -L pointing at the sysroot.
      std::string emulator = "/usr/bin/qemu-" + machine_name(main_.machine, main_.elf_class) + "-static";
      argv = {emulator, "-L", options_.sysroot};
    }
    argv.push_back(loader_);
    argv.push_back(path);
    int status = 0;
    // The list mode (what `ld.so --list` sets); with LD_WARN a library not
    // found is listed as such, where the list would otherwise end at the
    // first.
    // Its complaints (the symbols an extension module takes from the
    // program) are read with the list and left there.
    std::string output = output_of(argv, &status, {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes"}, true);
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : indented_lines(output)) {
      size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;  // the vDSO, the loader, a path named whole
      std::string name = line.substr(0, arrow);
      std::string rest = line.substr(arrow + 4);
      if (rest.rfind("not found", 0) == 0) {
        found.emplace_back(name, "");
        continue;
      }
      // "libm.so.6 => /lib/libm.so.6 (0x7f...)" yields "/lib/libm.so.6". With a sysroot, the path
      // is prefixed when the file exists there.
      size_t space = rest.find(" (");
      std::string file = rest.substr(0, space);
      if (!options_.sysroot.empty() && access((options_.sysroot + file).c_str(), F_OK) == 0) {
        file = options_.sysroot + file;
      }
      found.emplace_back(name, file);
    }
    // Failure comes only when nothing was listed, the loader failed, and the output shows no list
    // at all; otherwise the loader's complaints are ignored. Only the output's first line is
    // quoted.
    if (found.empty() && status != 0 && output.find("=>") == std::string::npos &&
        output.find('(') == std::string::npos) {
      std::string said = output.substr(0, output.find('\n'));
      throw Failure("the loader '" + loader_ + "' couldn't list what '" + path + "' needs: " + said);
    }
    return found;
  }

  void resolve(const std::string& path, const std::string& needed_by) {
    // The loader lists the whole closure, so no recursion is needed. The first real path found for
    // a name wins, and a later, different path only warns.
    for (const auto& [name, file] : list(path)) {
      // The loader itself, by its name or (aarch64's libc) by its path; a
      // library needed by a path is loaded from that path.
      if (name == base_name(main_.interpreter) || name.find('/') != std::string::npos) continue;
      if (file.empty()) {
        // With no file found, the pattern is tried against the name in both places.
        if (excluded(name, name)) continue;
        throw Failure("'" + name + "', which '" + needed_by +
                      "' needs, is not found on this machine; install it, or leave it to the machines the "
                      "launcher runs on with --no-collect '" +
                      name + "'");
      }
      std::string real = real_path(file);
      // Libraries that resolve inside the tree are already carried by it and are not collected.
      if (is_below(real, tree_root_)) continue;  // the tree carries it
      if (excluded(name, real)) continue;
      auto known = libraries_.find(name);
      if (known != libraries_.end()) {
        if (known->second != real) {
          fprintf(stderr, "morvax: warning: '%s' is needed as '%s' and as '%s'; '%s' is carried\n", name.c_str(),
                  known->second.c_str(), real.c_str(), known->second.c_str());
        }
        continue;
      }
      libraries_.emplace(name, real);
    }
  }

  // A --collect-library: a path, or a name as the loader's cache has it.
  void add_asked(const std::string& library) {
    std::string path = library;
    // Names without a slash come from ldconfig's cache. The entry is keyed by the base name of the
    // path as given, not of its real target, and then its own closure is resolved.
    if (library.find('/') == std::string::npos) path = from_cache(library);
    if (access(path.c_str(), R_OK) != 0) fail_errno("--collect-library '" + library + "'");
    std::string real = real_path(path);
    std::string name = base_name(path);
    if (!libraries_.count(name)) libraries_.emplace(name, real);
    resolve(real, name);
  }

  std::string from_cache(const std::string& name) {
    int status = 0;
    std::vector<std::string> argv = {"/sbin/ldconfig", "-p"};
    if (!options_.sysroot.empty()) argv = {"/sbin/ldconfig", "-p", "-r", options_.sysroot};
    std::string output = output_of(argv, &status);
    std::string wanted = machine_name(main_.machine, main_.elf_class) == "x86-64" ? "x86-64" : "";
    for (const std::string& line : indented_lines(output)) {
      // Lines look like "libz.so.1 (libc6,x86-64) => /lib/libz.so.1". The first entry whose file
      // is ELF for the reference's machine and class wins.
      if (line.rfind(name + " (", 0) != 0) continue;
      size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      std::string path = line.substr(arrow + 4);
      std::optional<ElfObject> object = read_object(options_.sysroot + path, name);
      if (object && object->machine == main_.machine && object->elf_class == main_.elf_class) {
        return options_.sysroot + path;
      }
    }
    throw Failure("--collect-library '" + name + "' is not in the loader's cache; give its path");
  }

  std::string run_path_for(const ElfObject& object) const {
    // "bin/sub/prog" has depth 2 and gets "$ORIGIN/../../" followed by the collected directory, so
    // its run path leads from the program's own directory back to the tree root.
    size_t depth = static_cast<size_t>(std::count(object.name.begin(), object.name.end(), '/'));
    std::string path = "$ORIGIN";
    for (size_t i = 0; i < depth; i++) path += "/..";
    path += std::string("/") + collected_directory;
    // The object's own entries that lead into the tree stay, after.
    const std::optional<std::string>& own = object.runpath ? object.runpath : object.rpath;
    if (own) {
      size_t start = 0;
      // The condition allows start to equal the size, so "a:" yields "a" and then an empty entry,
      // and an empty text yields one empty entry; neither is kept.
      while (start <= own->size()) {
        size_t end = std::min(own->find(':', start), own->size());
        std::string entry = own->substr(start, end - start);
        if (entry.rfind("$ORIGIN", 0) == 0 || entry.rfind("${ORIGIN}", 0) == 0) path += ":" + entry;
        start = end + 1;
      }
    }
    return path;
  }

  void warn_of_dlopen() const {
    std::vector<std::string> callers;
    for (const ElfObject& object : tree_) {
      if (object.calls_dlopen) callers.push_back(object.name);
    }
    if (callers.empty()) return;
    // Only the first caller is named; the rest are counted, so three callers read "'x' and 2 more
    // call".
    std::string names = "'" + callers[0] + "'";
    if (callers.size() > 1) names += " and " + std::to_string(callers.size() - 1) + " more";
    fprintf(stderr,
            "morvax: warning: %s %s dlopen: a library opened by name at run time is not seen by the collection; "
            "--collect-library NAME carries one\n",
            names.c_str(), callers.size() > 1 ? "call" : "calls");
  }

  std::string tree_root_;
  // A reference: the options must outlive the Collector, as they do in collect_libraries.
  const CollectOptions& options_;
  std::vector<ElfObject> tree_;
  ElfObject main_;
  std::string loader_;
  std::string loader_real_;
  // Sorted by name, which fixes the order at 340 and so decides which duplicate carries a file and
  // which becomes a link.
  std::map<std::string, std::string> libraries_;  // name -> real path
  std::set<std::string> unmatched_exclusions_;
};

// Finds the interpreter field of the ELF file open as file.
std::pair<uint64_t, uint64_t> interpreter_field(int file, const std::string& path) {
  start_libelf();
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file, ELF_C_READ, nullptr));
  size_t headers = 0;
  if (elf == nullptr || elf_getphdrnum(elf.get(), &headers) != 0) {
    throw Failure("couldn't read the rewritten '" + path + "': " + elf_errmsg(-1));
  }
  for (size_t i = 0; i < headers; i++) {
    GElf_Phdr program;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &program) != nullptr && program.p_type == PT_INTERP) {
      return {program.p_offset, program.p_filesz};
    }
  }
  throw Failure("the rewritten '" + path + "' has no program interpreter");
}

}  // namespace

Collection collect_libraries(const std::vector<TreeFile>& files, const std::string& main_name,
                             const std::string& tree_root, const CollectOptions& options) {
  Collector collector(tree_root, options);
  return collector.run(files, main_name);
}

std::pair<uint64_t, uint64_t> rewrite_object(const std::string& source, const std::string& copy,
                                             const ObjectRewrite& rewrite) {
  {
    std::error_code error;
    // The copy is overwritten if it exists and made owner read-write so patchelf can write to it.
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
    if (error) throw Failure("couldn't copy '" + source + "' to '" + copy + "': " + error.message());
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, error);
  }
  std::vector<std::string> argv = {"/usr/bin/patchelf"};
  if (rewrite.interpreter) argv.insert(argv.end(), {"--set-interpreter", interpreter_placeholder()});
  // --force-rpath makes patchelf write DT_RPATH rather than DT_RUNPATH. The loader also searches
  // an executable's DT_RPATH for its libraries' own needs, unless a library has a DT_RUNPATH of
  // its own.
  if (rewrite.set_run_path) argv.insert(argv.end(), {"--force-rpath", "--set-rpath", rewrite.run_path});
  argv.push_back(copy);
  int status = 0;
  (void)output_of(argv, &status);
  if (status != 0)
    throw Failure("patchelf couldn't rewrite the copy of '" + source + "' (exit status " + std::to_string(status) +
                  ")");
  if (!rewrite.interpreter) return {0, 0};
  int file = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) fail_errno("couldn't read '" + copy + "'");
  std::unique_ptr<int, void (*)(int*)> closer(&file, [](int* fd) { close(*fd); });
  auto field = interpreter_field(file, source);
  // The placeholder and its NUL fill exactly interpreter_field_size bytes, so any other size means
  // the field is not the one the launcher expects to overwrite.
  if (field.second != interpreter_field_size) {
    throw Failure("patchelf wrote an interpreter field of " + std::to_string(field.second) +
                  " bytes into the copy of '" + source + "'");
  }
  return field;
}

std::string interpreter_table(const std::string& loader_name, const std::vector<InterpreterField>& fields) {
  // Layout: the marker's bytes, the loader's name with a NUL, then per field its name with a NUL
  // and two little-endian 64-bit values, offset then size. A field "bin/prog" adds 9 + 16 = 25
  // bytes.
  std::string table(interpreter_table_marker, sizeof interpreter_table_marker);
  table.append(loader_name).push_back('\0');
  for (const InterpreterField& field : fields) {
    table.append(field.name).push_back('\0');
    unsigned char bytes[8];
    encode_u64_le(field.offset, bytes);
    table.append(reinterpret_cast<const char*>(bytes), 8);
    encode_u64_le(field.size, bytes);
    table.append(reinterpret_cast<const char*>(bytes), 8);
  }
  // The table must stay strictly below the capacity; at or above it, the whole tree fails.
  if (table.size() >= interpreter_table_capacity) {
    throw Failure("the tree holds too many programs for a launcher's table of interpreters (" +
                  std::to_string(fields.size()) + ")");
  }
  return table;
}
