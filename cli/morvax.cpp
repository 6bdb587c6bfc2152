// morvax: makes single-file launchers out of application directories.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/build.h"
#include "cli/common.h"
#include "cli/extract.h"
#include "cli/list.h"
#include "cli/morvax_config.h"
#include "cli/pack.h"
#include "payload_data/architecture.h"

namespace {

const char overview_text[] =
    "usage: morvax COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes single-file launchers: one executable that carries an application\n"
    "directory, unpacks it when run, runs its main program and removes it.\n"
    "\n"
    "commands:\n"
    "  onefile   pack a directory and build its launcher in one step\n"
    "  pack      write a directory as a payload block\n"
    "  build     make a launcher around a payload block\n"
    "  list      print the entries of a payload block or a launcher\n"
    "  extract   unpack a payload block or a launcher's block into a directory\n"
    "  help      print the help of a command\n"
    "\n"
    "'morvax help COMMAND' or 'morvax COMMAND --help' tells more; 'morvax --version'\n"
    "prints the version. Exit status: 0 on success, 1 when the work fails, 2 for\n"
    "a wrong command line.\n";

#define MORVAX_PACK_OPTIONS_TEXT                                                          \
  "  --main REL        the program the launcher runs, relative to DIR (default: the\n"    \
  "                    one executable regular file at DIR's top level, if only one)\n"    \
  "  --level N         zstd compression level, 1 to 22 (default 19)\n"                    \
  "  --threads N       compression threads (default: one per core); the output is\n"      \
  "                    the same whatever the number\n"                                    \
  "  --exclude PATTERN leave out what matches the glob PATTERN: one without '/'\n"        \
  "                    is matched against every name on the path (__pycache__,\n"         \
  "                    *.pyc), one with '/' against the whole relative path; a\n"         \
  "                    directory left out takes everything below it; a trailing '/'\n"    \
  "                    matches directories alone (repeatable)\n"                          \
  "  -q, --quiet       print nothing but warnings and errors\n"                           \
  "  -v, --verbose     print the closing summary also when standard error is not\n"       \
  "                    a terminal\n"

#define MORVAX_TARGET_OPTIONS_TEXT                                                        \
  "  --target-dir TEMPLATE  where the launcher unpacks (default\n"                        \
  "                    {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}); a template without\n"    \
  "                    {PID}, {TIME}, {TIME_US} or {RANDOM} names one directory that\n"   \
  "                    is unpacked once and kept\n"                                       \
  "  --cached          the kept directory {CACHE_DIR}/morvax/<APP's name>-<digest>\n"      \
  "  --arch ARCH       the launcher's machine, x86_64 or aarch64 (default: the main\n"    \
  "                    program's; for a script, the machine morvax runs on)\n"

const char pack_text[] =
    "usage: morvax pack DIR -o PAYLOAD [options]\n"
    "\n"
    "Writes the directory DIR as a payload block: its main program first, every\n"
    "other regular file and symbolic link after it in byte order of their names.\n"
    "On a terminal a line on standard error shows the progress.\n"
    "\n"
    "options:\n"
    "  -o PAYLOAD        the block to write (replaced only once it is complete)\n" MORVAX_PACK_OPTIONS_TEXT;

const char build_text[] =
    "usage: morvax build PAYLOAD -o APP [options]\n"
    "\n"
    "Makes the launcher APP around the payload block PAYLOAD, after reading the\n"
    "block as a launcher would: a block a launcher would refuse is refused.\n"
    "\n"
    "options:\n"
    "  -o APP            the launcher to write\n" MORVAX_TARGET_OPTIONS_TEXT
    "  --no-verify       skip the check of the block\n";

const char onefile_text[] =
    "usage: morvax onefile DIR -o APP [options]\n"
    "\n"
    "Packs the directory DIR and builds the launcher APP around it: 'morvax pack'\n"
    "and 'morvax build' in one step.\n"
    "\n"
    "options:\n"
    "  -o APP            the launcher to write\n" MORVAX_PACK_OPTIONS_TEXT MORVAX_TARGET_OPTIONS_TEXT;

const char list_text[] =
    "usage: morvax list FILE [--json]\n"
    "\n"
    "Prints the entries of FILE, a payload block or a launcher, in stream order:\n"
    "kind (file, link), 'x' for an executable file, size, name, and a link's\n"
    "target; then the number of entries, the entry stream's size, the frame's\n"
    "size and the ratio of the two. Bytes of a name outside printable ASCII are\n"
    "shown as \\xNN. A damaged block is listed as far as it can be read, followed\n"
    "by what is wrong with it, and ends with exit status 1.\n"
    "\n"
    "options:\n"
    "  --json            one JSON document instead, with the same content\n";

const char extract_text[] =
    "usage: morvax extract FILE DIR\n"
    "\n"
    "Unpacks FILE, a payload block or a launcher, into the new directory DIR\n"
    "(its parent must exist, DIR must not) with a launcher's own rules: no name\n"
    "outside DIR, nothing written through a link, the launcher's modes. Nothing\n"
    "is run. When the block cannot be unpacked whole, DIR is removed again.\n";

const char help_text[] =
    "usage: morvax help [COMMAND]\n"
    "\n"
    "Prints the help of COMMAND, or the list of commands.\n";

struct Command {
  const char* name;
  const char* help;
};

const Command commands[] = {
    {"onefile", onefile_text}, {"pack", pack_text},       {"build", build_text},
    {"list", list_text},       {"extract", extract_text}, {"help", help_text},
};

const Command* find_command(const std::string& name) {
  for (const Command& command : commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// A wrong command line: exit status 2.
struct UsageError : Failure {
  UsageError(const std::string& text, std::string command) : Failure(text), command(std::move(command)) {}
  std::string command;
};

struct Arguments {
  std::vector<std::string> positional;
  std::string output;
  std::string main_program;
  int level = 19;
  int threads = 0;  // 0: one per core
  std::vector<std::string> excludes;
  bool quiet = false;
  bool verbose = false;
  bool no_verify = false;
  std::string target_template;
  bool cached = false;
  std::string architecture;
  bool json = false;
  bool help = false;
};

enum OptionSet : unsigned {
  pack_options = 1,
  target_options = 2,
  verify_options = 4,
  list_options = 8,
  output_option = 16,
};

struct Option {
  const char* name;
  const char* short_name;
  unsigned set;
  bool takes_value;
};

const Option options[] = {
    {"--output", "-o", output_option, true},  {"--main", nullptr, pack_options, true},
    {"--level", nullptr, pack_options, true}, {"--threads", nullptr, pack_options, true},
    {"--exclude", nullptr, pack_options, true}, {"--quiet", "-q", pack_options, false},
    {"--verbose", "-v", pack_options, false}, {"--target-dir", nullptr, target_options, true},
    {"--cached", nullptr, target_options, false}, {"--no-verify", nullptr, verify_options, false},
    {"--json", nullptr, list_options, false}, {"--arch", nullptr, target_options, true},
};

int parse_number(const std::string& option, const std::string& text, long low, long high,
                 const std::string& command) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw UsageError(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + text + "'",
                     command);
  }
  return static_cast<int>(value);
}

Arguments parse(int argc, char** argv, const std::string& command, unsigned allowed) {
  Arguments arguments;
  bool options_end = false;
  for (int i = 2; i < argc; i++) {
    std::string word = argv[i];
    if (options_end || word.size() < 2 || word[0] != '-') {
      arguments.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      continue;
    }
    // --name=value is --name value.
    std::string name = word;
    std::string value;
    bool has_value = false;
    size_t equals = word.find('=');
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      has_value = true;
    }
    const Option* option = nullptr;
    for (const Option& candidate : options) {
      if (name == candidate.name || (candidate.short_name != nullptr && name == candidate.short_name)) {
        option = &candidate;
      }
    }
    if (option == nullptr || (option->set & allowed) == 0) {
      throw UsageError("'" + command + "' has no option " + name, command);
    }
    if (option->takes_value && !has_value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value", command);
      value = argv[++i];
    } else if (!option->takes_value && has_value) {
      throw UsageError(name + " takes no value", command);
    }
    std::string key = option->name;
    if (key == "--output") {
      arguments.output = value;
    } else if (key == "--main") {
      if (value.empty()) throw UsageError("--main needs a path", command);
      arguments.main_program = value;
    } else if (key == "--level") {
      arguments.level = parse_number(key, value, 1, 22, command);
    } else if (key == "--threads") {
      arguments.threads = parse_number(key, value, 1, 256, command);
    } else if (key == "--exclude") {
      if (value.empty()) throw UsageError("--exclude needs a pattern", command);
      arguments.excludes.push_back(value);
    } else if (key == "--quiet") {
      arguments.quiet = true;
    } else if (key == "--verbose") {
      arguments.verbose = true;
    } else if (key == "--target-dir") {
      if (value.empty()) throw UsageError("--target-dir needs a template", command);
      arguments.target_template = value;
    } else if (key == "--cached") {
      arguments.cached = true;
    } else if (key == "--no-verify") {
      arguments.no_verify = true;
    } else if (key == "--arch") {
      if (launcher_architecture_named(value) == nullptr) {
        throw UsageError("--arch takes one of " + launcher_architecture_names() + ", not '" + value + "'", command);
      }
      arguments.architecture = value;
    } else if (key == "--json") {
      arguments.json = true;
    }
  }
  return arguments;
}

void require(const Arguments& arguments, const std::string& command, size_t positional, bool needs_output) {
  if (arguments.positional.size() != positional) {
    throw UsageError("'" + command + "' takes " + std::to_string(positional) +
                         (positional == 1 ? " argument" : " arguments") + ", not " +
                         std::to_string(arguments.positional.size()),
                     command);
  }
  if (arguments.cached && !arguments.target_template.empty()) {
    throw UsageError("--cached and --target-dir exclude each other", command);
  }
  if (arguments.quiet && arguments.verbose) throw UsageError("--quiet and --verbose exclude each other", command);
  if (needs_output && arguments.output.empty()) throw UsageError("-o is required", command);
}

PackOptions pack_options_of(const Arguments& arguments) {
  PackOptions pack;
  pack.directory = arguments.positional[0];
  pack.main_program = arguments.main_program;
  pack.level = arguments.level;
  pack.workers = arguments.threads;
  pack.excludes = arguments.excludes;
  bool terminal = isatty(STDERR_FILENO) == 1;
  pack.show_progress = terminal && !arguments.quiet;
  pack.show_summary = (terminal || arguments.verbose) && !arguments.quiet;
  return pack;
}

BuildOptions build_options_of(const Arguments& arguments) {
  BuildOptions build;
  build.output = arguments.output;
  build.verify = !arguments.no_verify;
  build.target_template = arguments.target_template;
  build.cached = arguments.cached;
  build.architecture = arguments.architecture;
  return build;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given", "");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    fputs(overview_text, stdout);
    return 0;
  }
  if (command == "--version" || command == "-V") {
    printf("morvax %s\n", MORVAX_VERSION);
    return 0;
  }
  const Command* known = find_command(command);
  if (known == nullptr) throw UsageError("unknown command '" + command + "'", "");
  if (command == "help") {
    if (argc > 3) throw UsageError("'help' takes at most one command", command);
    if (argc == 2) {
      fputs(overview_text, stdout);
      return 0;
    }
    if (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0) {
      fputs(help_text, stdout);
      return 0;
    }
    const Command* asked = find_command(argv[2]);
    if (asked == nullptr) throw UsageError(std::string("unknown command '") + argv[2] + "'", "");
    fputs(asked->help, stdout);
    return 0;
  }

  unsigned allowed = 0;
  if (command == "pack") allowed = output_option | pack_options;
  if (command == "onefile") allowed = output_option | pack_options | target_options;
  if (command == "build") allowed = output_option | target_options | verify_options;
  if (command == "list") allowed = list_options;
  Arguments arguments = parse(argc, argv, command, allowed);
  if (arguments.help) {
    fputs(known->help, stdout);
    return 0;
  }

  if (command == "pack") {
    require(arguments, command, 1, true);
    PackOptions pack = pack_options_of(arguments);
    pack.output = arguments.output;
    pack_directory(pack);
    return 0;
  }
  if (command == "onefile") {
    require(arguments, command, 1, true);
    PackOptions pack = pack_options_of(arguments);
    TemporaryFile payload(temporary_name_beside(resolve_output(arguments.output), "morvax-payload"));
    pack.output = payload.path();
    pack_directory(pack);
    BuildOptions build = build_options_of(arguments);
    build.payload = payload.path();
    build_launcher(build);
    return 0;
  }
  if (command == "build") {
    require(arguments, command, 1, true);
    BuildOptions build = build_options_of(arguments);
    build.payload = arguments.positional[0];
    build_launcher(build);
    return 0;
  }
  if (command == "list") {
    require(arguments, command, 1, false);
    return list_payload(arguments.positional[0], arguments.json) ? 0 : 1;
  }
  // extract
  require(arguments, command, 2, false);
  extract_payload(arguments.positional[0], arguments.positional[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::string help = error.command.empty() ? "morvax --help" : "morvax help " + error.command;
    fprintf(stderr, "morvax: error: %s (see '%s')\n", error.what(), help.c_str());
    return 2;
  } catch (const std::exception& error) {
    fprintf(stderr, "morvax: error: %s\n", error.what());
    return 1;
  }
}
