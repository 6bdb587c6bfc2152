// morvax: makes single-file launchers out of application directories.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/architecture.h"
#include "cli/build.h"
#include "cli/cache.h"
#include "cli/common.h"
#include "cli/extract.h"
#include "cli/list.h"
#include "cli/morvax_config.h"
#include "cli/pack.h"
#include "cli/progress.h"
#include "paths/path_template.h"
#include "payload/format.h"
#include "payload_data/launch_settings.h"

namespace {

// The top-level help, printed for a bare --help or -h, for 'help' with no command, and named in
// every usage error that has no command.
const char general_help_text[] =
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
    "  cache     list or remove the trees that cached launchers keep\n"
    "  help      print the help of a command\n"
    "\n"
    "'morvax help COMMAND' or 'morvax COMMAND --help' tells more; 'morvax --version'\n"
    "prints the version; 'man morvax' has it all. Exit status: 0 on success, 1 when\n"
    "the work fails, 2 for a wrong command line, 128 + N when signal N ended it\n"
    "(its temporary files removed first).\n";

// A macro, not a constant, so it can join the neighbouring string literals at compile time in
// pack_text and onefile_text. Both commands therefore describe the same pack options.
#define MORVAX_PACK_OPTIONS_TEXT                                                       \
  "  --main REL        the program the launcher runs, relative to DIR (default: the\n" \
  "                    one executable regular file at DIR's top level, if only one)\n" \
  "  --level N         zstd compression level, 1 to 22 (default 19)\n"                 \
  "  --threads N       compression threads (default: one per core); the output is\n"   \
  "                    the same whatever the number\n"                                 \
  "  --exclude PATTERN leave out what matches the glob PATTERN: one without '/'\n"     \
  "                    is matched against every name on the path (__pycache__,\n"      \
  "                    *.pyc), one with '/' against the whole relative path, where\n"  \
  "                    a component '**' is any number of directories; a\n"             \
  "                    directory left out takes everything below it; a trailing '/'\n" \
  "                    matches directories alone (repeatable)\n"                       \
  "  --frames N|auto   cut the entry stream into N independent frames, which a\n"      \
  "                    launcher decodes and writes on as many cores (default auto:\n"  \
  "                    one frame below 64 MiB of stream, frames of about 64 MiB\n"     \
  "                    above; 1 writes one frame, as morvax before frames did)\n"      \
  "  --no-times        store no modification times (unpacked files are then as\n"      \
  "                    new as their unpacking)\n"                                      \
  "  -q, --quiet       print nothing but warnings and errors\n"                        \
  "  -v, --verbose     print the closing summary also when standard error is not\n"    \
  "                    a terminal, and each library collected\n"                       \
  "  --collect-libraries  carry the libraries the tree's ELF objects need, as this\n"  \
  "                    machine's loader finds them, and the loader: every program\n"   \
  "                    of the tree then runs on them, on any Linux of its machine\n"   \
  "  --collect-library NAME  also carry NAME (a name in the loader's cache, or a\n"    \
  "                    path) and what it needs: what is opened at run time\n"          \
  "                    (dlopen) (repeatable; implies --collect-libraries)\n"           \
  "  --no-collect PATTERN  leave a library whose name matches the glob to the\n"       \
  "                    machine the launcher runs on (repeatable)\n"                    \
  "  --sysroot DIR     read another machine's loader and libraries below DIR\n"        \
  "                    (its loader's list mode runs through qemu-user-static)\n"       \
  "  --program PATH    instead of DIR: the tree is the installed program PATH\n"       \
  "                    alone, at its top, with its libraries collected\n"

// Behind --target-dir's own lines, which name the placeholders of the
// launcher's table (target_dir_option_text).
#define MORVAX_TARGET_OPTIONS_TEXT                                                     \
  "  --cached          the kept directory {CACHE_DIR}/morvax/<APP's name>-<digest>\n"  \
  "  --allow-shared-temp  unpack also where group or others may write without\n"       \
  "                    the sticky bit (a Kubernetes emptyDir at /tmp); the program\n"  \
  "                    is then started through the directory's descriptor\n"           \
  "  --env NAME=VALUE  set for the program, over what it inherits; {DIR} in VALUE\n"   \
  "                    is the directory it runs from (repeatable)\n"                   \
  "  --env-prepend NAME=VALUE  VALUE, ':' and what the program would inherit\n"        \
  "                    (VALUE alone when that is unset or empty); {DIR} as for\n"      \
  "                    --env (repeatable, applied in order with --env)\n"              \
  "  --env-append NAME=VALUE  what the program would inherit, ':' and VALUE;\n"        \
  "                    otherwise as --env-prepend\n"                                   \
  "  --arg VALUE       passed to the program before the user's arguments; {DIR}\n"     \
  "                    as for --env (repeatable)\n"                                    \
  "  --argv0 launcher|program  the program's argv[0]: the launcher's path\n"           \
  "                    (default) or the program's own unpacked path\n"                 \
  "  --signals relay|transparent  relay (default): SIGINT, SIGQUIT and SIGTERM\n"      \
  "                    reach the program as SIGINT and it is killed after the\n"       \
  "                    grace period; transparent: every signal reaches it as\n"        \
  "                    itself, and it is killed only with --grace\n"                   \
  "  --grace SECONDS   the grace period after an interrupt (default 5, none with\n"    \
  "                    transparent; 0 kills at once)\n"                                \
  "  --arch ARCH       the launcher's machine, x86_64 or aarch64 (default: the main\n" \
  "                    program's; for a script, the machine morvax runs on)\n"

// pack's help. Its option list is the -o line followed by the shared pack options.
const char pack_text[] =
    "usage: morvax pack DIR -o PAYLOAD [options]\n"
    "       morvax pack --program PATH -o PAYLOAD [options]\n"
    "\n"
    "Writes the directory DIR as a payload block: its main program first, every\n"
    "other regular file and symbolic link after it in byte order of their names.\n"
    "On a terminal a line on standard error shows the progress.\n"
    "\n"
    "options:\n"
    "  -o, --output PAYLOAD  the block to write (replaced only once it is complete;\n"
    "                    not inside DIR)\n" MORVAX_PACK_OPTIONS_TEXT;

// The number as a word, as the help writes small counts.
std::string count_word(size_t count) {
  // Counts up to ten come out as words and larger ones as digits: 3 gives "three", 11 gives "11".
  const char* const words[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
  return count < sizeof words / sizeof words[0] ? words[count] : std::to_string(count);
}

// text wrapped as the option texts are: lines of at most 81 columns, the
// first behind head, the others indented to the descriptions' column.
std::string option_text(const std::string& head, const std::string& text) {
  // A word goes onto a new line once the current line plus a space plus the word would pass 81
  // columns. The one exception is the first word after head, which is always placed there.
  const size_t width = 81;
  // Twenty spaces: the column at which every option description in the help texts begins.
  const std::string indent(20, ' ');
  std::string out = head;
  size_t column = head.size();
  bool line_empty = true;
  // Each turn takes one word. Runs of spaces are skipped, so several spaces in text shrink to one
  // and leading or trailing spaces vanish.
  for (size_t start = text.find_first_not_of(' '); start != std::string::npos;
       start = text.find_first_not_of(' ', start)) {
    // A word runs to the next space or, for the last word, to the end of text.
    const size_t end = std::min(text.find(' ', start), text.size());
    const size_t length = end - start;
    // Example: at column 78 a nine-letter word needs 78 + 1 + 9 = 88 > 81 columns, so it starts a
    // new line at column 20 and the line then ends at column 29.
    if (!line_empty && column + 1 + length > width) {
      out += "\n" + indent;
      column = indent.size();
      line_empty = true;
    }
    // Words on the same line are joined by a single space; a word that opens a line gets none, so
    // the indent stays at exactly 20 columns.
    if (!line_empty) {
      out += ' ';
      column += 1;
    }
    out.append(text, start, length);
    column += length;
    line_empty = false;
    start = end;
  }
  // The result always ends in a newline, so it can be joined straight onto the next option's line.
  return out + "\n";
}

// --target-dir's lines: the built-in template and the per-launch
// placeholders as the launcher's table has them.
std::string target_dir_option_text() {
  // The number of per-launch placeholders is read from the launcher's own table, so the help stays
  // in step with what a launcher accepts.
  size_t per_launch = 0;
  for (size_t i = 0; i < path_placeholder_count; i++) per_launch += path_placeholders[i].per_launch ? 1 : 0;
  // The text is built at run time from the built-in template and the placeholder names. With two
  // per-launch placeholders it ends "these two only in the last component".
  return option_text("  --target-dir TEMPLATE  ", std::string("where the launcher unpacks (default ") +
                                                      built_in_target_template + "); a template without " +
                                                      placeholder_names(true, " or ") +
                                                      " names one directory that is unpacked once and kept; these " +
                                                      count_word(per_launch) + " only in the last component");
}

// A function rather than a constant, because the --target-dir lines come from the placeholder
// table and cannot be joined at compile time.
std::string build_text() {
  return "usage: morvax build PAYLOAD -o APP [options]\n"
         "\n"
         "Makes the launcher APP around the payload block PAYLOAD, after reading the\n"
         "block as a launcher would: a block a launcher would refuse is refused.\n"
         "\n"
         "options:\n"
         "  -o, --output APP  the launcher to write\n" +
         target_dir_option_text() + MORVAX_TARGET_OPTIONS_TEXT "  --no-verify       skip the check of the block\n";
}

// The pack options macro is joined as a literal to the -o line; the target lines are then added as
// std::string.
std::string onefile_text() {
  return "usage: morvax onefile DIR -o APP [options]\n"
         "       morvax onefile --program PATH -o APP [options]\n"
         "\n"
         "Packs the directory DIR and builds the launcher APP around it: 'morvax pack'\n"
         "and 'morvax build' in one step.\n"
         "\n"
         "options:\n"
         "  -o, --output APP  the launcher to write (not inside DIR)\n" MORVAX_PACK_OPTIONS_TEXT +
         target_dir_option_text() + MORVAX_TARGET_OPTIONS_TEXT;
}

// The help for 'list'. It describes what list_payload prints and the exit status of 1 for a
// damaged block.
const char list_text[] =
    "usage: morvax list FILE [--json]\n"
    "\n"
    "Prints the entries of FILE, a payload block or a launcher, in stream order:\n"
    "kind (file, link), 'x' for an executable file, size, name, and a link's\n"
    "target; then the number of entries, the entry stream's size, the frame's\n"
    "size and the ratio of the two. A launcher's listing begins with lines\n"
    "'launcher KEY: VALUE' that tell how it was built: its target directory\n"
    "template, whether it is cached, its block's digest (checked before\n"
    "anything is read), its launch settings, and the morvax version and level\n"
    "the block was packed with ('unknown' for older blocks). Bytes of a name\n"
    "outside printable ASCII are shown as \\xNN. A damaged block is listed as\n"
    "far as it can be read, followed by what is wrong with it, and ends with\n"
    "exit status 1.\n"
    "A recipient without morvax asks the launcher itself, which then runs\n"
    "nothing: MORVAX_LAUNCHER=list ./app (these lines, without the times),\n"
    "MORVAX_LAUNCHER=extract:DIR ./app, MORVAX_LAUNCHER=version ./app.\n"
    "\n"
    "options:\n"
    "  --json            one JSON document instead, with the same content\n";

// The help for 'extract'. extract accepts no options apart from --help, -h and --.
const char extract_text[] =
    "usage: morvax extract FILE DIR\n"
    "\n"
    "Unpacks FILE, a payload block or a launcher, into the new directory DIR\n"
    "(its parent must exist, DIR must not) with a launcher's own rules: no name\n"
    "outside DIR, nothing written through a link, the launcher's modes. Nothing\n"
    "is run. When the block cannot be unpacked whole, DIR is removed again.\n";

// The help for 'cache'. The first word after 'cache' picks the action, and that choice also
// decides which options are allowed.
const char cache_text[] =
    "usage: morvax cache list [--dir DIR]... [--json]\n"
    "       morvax cache clean [NAME...] [--dir DIR]... [--older-than DAYS] [--dry-run]\n"
    "\n"
    "list prints the trees that this user's cached launchers keep: each kept\n"
    "tree's kind (kept; incomplete, which its next launch unpacks again;\n"
    "partial, what a launch that died while unpacking left), its block's\n"
    "digest, its size on disk, its last use, and whether a launch runs from it.\n"
    "Only what morvax made counts: a directory its record names, or a partial\n"
    "tree that carries a launch's mark. clean removes them, all or those NAME\n"
    "chooses (a tree's name, its path, or its launcher's name), never one in\n"
    "use.\n"
    "\n"
    "options:\n"
    "  --dir DIR         look in DIR (the parent of a --target-dir template's\n"
    "                    kept directory) instead of the default places,\n"
    "                    {CACHE_DIR}/morvax, {CACHE_DIR}, {TEMP} and {HOME}, each\n"
    "                    at its top level only (repeatable)\n"
    "  --json            list: one JSON document instead\n"
    "  --older-than DAYS clean: only trees whose last use lies more than DAYS\n"
    "                    days back\n"
    "  --dry-run         clean: say what would be removed, remove nothing\n";

// The help for 'help', printed by 'morvax help --help'.
const char help_text[] =
    "usage: morvax help [COMMAND]\n"
    "\n"
    "Prints the help of COMMAND, or the list of commands.\n";

// Ties a command name to the function that builds its help. Only names listed in commands are
// accepted by run.
struct Command {
  const char* name;
  // A plain function pointer. The captureless lambdas in commands convert to it, and build and
  // onefile use functions that assemble their help when called.
  std::string (*help)();
};

// The seven known commands. An unknown command is rejected before any of its arguments are parsed.
const Command commands[] = {
    {"onefile", onefile_text},
    {"pack", [] { return std::string(pack_text); }},
    {"build", build_text},
    {"list", [] { return std::string(list_text); }},
    {"extract", [] { return std::string(extract_text); }},
    {"help", [] { return std::string(help_text); }},
    {"cache", [] { return std::string(cache_text); }},
};

// Returns the entry whose name matches exactly, or nullptr. Case matters, so "Pack" is unknown.
const Command* find_command(const std::string& name) {
  for (const Command& command : commands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// A wrong command line: exit status 2.
struct UsageError : Failure {
  // command names the help that main suggests. When it is empty, main points to 'morvax --help'
  // instead.
  UsageError(const std::string& text, std::string command) : Failure(text), command(std::move(command)) {}
  // Empty for errors raised before any valid command is known.
  std::string command;
};

// Everything parse collects from the command line. Defaults stand for options that were not given;
// run and the *_of functions then turn these fields into the settings of each command.
struct Arguments {
  std::vector<std::string> positional;
  std::string output;
  std::string main_program;
  // The default of 19 is the one pack's help states; --level accepts 1 to 22.
  int level = 19;
  int threads = 0;  // 0: one per core
  int frames = 0;   // 0: auto
  // Empty unless --frame-cuts is given. Each cut is a stream offset of at least 1.
  std::vector<uint64_t> frame_cuts;
  // 0 when --frame-window-log is not given, since parse only stores values from 10 upward.
  int frame_window_log = 0;
  std::vector<std::string> excludes;
  bool quiet = false;
  bool verbose = false;
  bool no_verify = false;
  bool no_times = false;
  bool collect_libraries = false;
  // Names from repeated --collect-library, in the order given. pack_options_of also treats any
  // entry here as turning collection on.
  std::vector<std::string> collect_library;
  std::vector<std::string> no_collect;
  std::string sysroot;
  std::string program;
  std::string target_template;
  bool cached = false;
  bool allow_shared_temp = false;
  // Launch settings as keys and values, in the order given.
  std::vector<std::pair<std::string, std::string>> settings;
  // An architecture name already checked by launcher_architecture_named, or empty when --arch is
  // not given.
  std::string architecture;
  bool json = false;
  bool help = false;
  // `morvax cache`'s.
  std::vector<std::string> cache_places;
  // -1 means --older-than was not given, since parse only stores 0 to 36500.
  long older_than_days = -1;
  bool dry_run = false;
};

// Each set is its own bit, so a command's allowed mask is the OR of the sets it accepts. An option
// is rejected when its set's bit is missing from that mask.
enum OptionSet : unsigned {
  pack_options = 1,
  target_options = 2,
  verify_options = 4,
  list_options = 8,
  output_option = 16,
  cache_options = 32,
  cache_clean_options = 64,
};

// One command-line option. set is the single OptionSet bit it belongs to, and takes_value says
// whether it needs a value, given either after '=' or as the next word.
struct Option {
  const char* name;
  const char* short_name;
  unsigned set;
  bool takes_value;
};

// Every option any command knows. parse finds an entry by its long or short name and then
// dispatches on the long name, so both spellings set the same field.
const Option options[] = {
    {"--output", "-o", output_option, true},
    {"--main", nullptr, pack_options, true},
    {"--level", nullptr, pack_options, true},
    {"--threads", nullptr, pack_options, true},
    {"--frames", nullptr, pack_options, true},
    {"--frame-cuts", nullptr, pack_options, true},
    {"--frame-window-log", nullptr, pack_options, true},
    {"--exclude", nullptr, pack_options, true},
    {"--quiet", "-q", pack_options, false},
    {"--verbose", "-v", pack_options, false},
    {"--no-times", nullptr, pack_options, false},
    {"--target-dir", nullptr, target_options, true},
    {"--cached", nullptr, target_options, false},
    {"--allow-shared-temp", nullptr, target_options, false},
    {"--env", nullptr, target_options, true},
    {"--env-prepend", nullptr, target_options, true},
    {"--env-append", nullptr, target_options, true},
    {"--arg", nullptr, target_options, true},
    {"--argv0", nullptr, target_options, true},
    {"--signals", nullptr, target_options, true},
    {"--grace", nullptr, target_options, true},
    {"--collect-libraries", nullptr, pack_options, false},
    {"--collect-library", nullptr, pack_options, true},
    {"--no-collect", nullptr, pack_options, true},
    {"--sysroot", nullptr, pack_options, true},
    {"--program", nullptr, pack_options, true},
    {"--no-verify", nullptr, verify_options, false},
    {"--json", nullptr, list_options, false},
    {"--arch", nullptr, target_options, true},
    // `morvax cache`'s.
    {"--dir", nullptr, cache_options, true},
    {"--older-than", nullptr, cache_clean_options, true},
    {"--dry-run", nullptr, cache_clean_options, false},
};

// What is wrong with a template the launcher would not take.
std::string template_problem(const std::string& text) {
  // Walks each {...} in turn. Example: "/tmp/{FOO" has its brace at index 5, which is reported as
  // "the brace at character 6 is not closed".
  size_t open = text.find('{');
  while (open != std::string::npos) {
    size_t close = text.find('}', open + 1);
    if (close == std::string::npos) return "the brace at character " + std::to_string(open + 1) + " is not closed";
    // The placeholder with both braces, such as "{X}", checked as a template on its own.
    std::string name = text.substr(open, close - open + 1);
    if (!check_path_template(name.c_str())) return "unknown placeholder " + name;
    open = text.find('{', close + 1);
  }
  // Reached when every brace is closed and every placeholder is known, but check_path_template
  // still rejected the whole template.
  return "it is not a template a launcher takes";
}

// The first per-launch placeholder above a template's last component, or
// "": every launch would make a fresh directory there, and a launch
// removes its own directory alone.
std::string per_launch_placeholder_above_last(const std::string& text) {
  // The offset at which the last path component begins. Only braces before it are looked at.
  const size_t last = static_cast<size_t>(template_last_component(text.c_str()) - text.c_str());
  for (size_t open = text.find('{'); open != std::string::npos && open < last; open = text.find('{', open + 1)) {
    // Only called after check_path_template has accepted text (see --target-dir in parse), so
    // every '{' here has a closing '}'.
    std::string name = text.substr(open, text.find('}', open) - open + 1);
    if (template_is_per_launch(name.c_str())) return name;
  }
  return "";
}

// Parses a base-10 number in [low, high] for option, or throws a UsageError naming the range and
// the text. The value is returned as an int.
int parse_number(const std::string& option, const std::string& text, long low, long high, const std::string& command) {
  char* end = nullptr;
  errno = 0;
  // errno is cleared first so that a value too large for long, which strtol reports as ERANGE, can
  // be told apart from a real result.
  long value = strtol(text.c_str(), &end, 10);
  // Rejects empty text, any character after the digits such as "5x", out-of-range results and
  // values outside [low, high]. strtol itself accepts leading blanks and a sign.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    throw UsageError(
        option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not '" + text + "'",
        command);
  }
  return static_cast<int>(value);
}

// Reads argv from index 2 on, after the command word. Each option is checked against the allowed
// mask, and its value is checked as early as possible, so errors are reported in command-line
// order.
Arguments parse(int argc, char** argv, const std::string& command, unsigned allowed) {
  Arguments arguments;
  bool options_end = false;
  // For 'cache', argv[2] is the action, so "list" or "clean" becomes positional[0]; run later
  // skips it when collecting names.
  for (int i = 2; i < argc; i++) {
    std::string word = argv[i];
    // A lone "-" and any word after "--" count as positional, as do words that do not start with
    // '-'.
    if (options_end || word.size() < 2 || word[0] != '-') {
      arguments.positional.push_back(word);
      continue;
    }
    // "--" only turns on options_end and is not kept; everything after it counts as positional,
    // even words starting with '-'.
    if (word == "--") {
      options_end = true;
      continue;
    }
    // --help does not stop parsing, so a wrong option later on the same line is still reported
    // rather than the help being printed.
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      continue;
    }
    // --name=value is --name value.
    std::string name = word;
    std::string value;
    bool has_value = false;
    size_t equals = word.find('=');
    // Only long options are split at '='. "-o=x" stays a single name and is reported as an unknown
    // option.
    if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      has_value = true;
    }
    const Option* option = nullptr;
    // Long and short names are unique in options, so at most one entry matches.
    for (const Option& candidate : options) {
      if (name == candidate.name || (candidate.short_name != nullptr && name == candidate.short_name)) {
        option = &candidate;
      }
    }
    // An option that exists but belongs to another command gets the same message as an unknown
    // one.
    if (option == nullptr || (option->set & allowed) == 0) {
      throw UsageError("'" + command + "' has no option " + name, command);
    }
    // A value may come as the next word even if it starts with '-': "-o -v" sets the output to
    // "-v". An '=' on a flag that takes no value is an error.
    if (option->takes_value && !has_value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value", command);
      value = argv[++i];
    } else if (!option->takes_value && has_value) {
      throw UsageError(name + " takes no value", command);
    }
    // Dispatch uses the long name, so "-o x" and "--output=x" reach the same branch.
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
    } else if (key == "--frames") {
      // "auto" is stored as 0, the same as the default.
      arguments.frames = value == "auto" ? 0 : parse_number(key, value, 1, 65536, command);
    } else if (key == "--frame-cuts") {
      // For tests: the stream offsets to cut at, comma-separated.
      arguments.frame_cuts.clear();
      // Splits at commas and parses each piece. "100,200" gives [100, 200]. An empty piece, as in
      // "100," or an empty value, fails parse_number. A repeated --frame-cuts replaces the earlier
      // cuts.
      size_t start = 0;
      // The loop ends when start moves one past the last comma-free piece, which is size + 1.
      while (start <= value.size()) {
        size_t end = std::min(value.find(',', start), value.size());
        arguments.frame_cuts.push_back(static_cast<uint64_t>(
            parse_number(key, value.substr(start, end - start), 1, std::numeric_limits<long>::max(), command)));
        start = end + 1;
      }
    } else if (key == "--frame-window-log") {
      // For tests: the frames' window, 27 for blocks as made before the cap.
      arguments.frame_window_log = parse_number(key, value, 10, payload_window_log, command);
    } else if (key == "--exclude") {
      if (value.empty()) throw UsageError("--exclude needs a pattern", command);
      arguments.excludes.push_back(value);
    } else if (key == "--collect-libraries") {
      arguments.collect_libraries = true;
    } else if (key == "--collect-library" || key == "--no-collect" || key == "--sysroot" || key == "--program") {
      if (value.empty()) throw UsageError(key + " needs a value", command);
      if (key == "--collect-library") arguments.collect_library.push_back(value);
      if (key == "--no-collect") arguments.no_collect.push_back(value);
      if (key == "--sysroot") arguments.sysroot = value;
      if (key == "--program") arguments.program = value;
    } else if (key == "--no-times") {
      arguments.no_times = true;
    } else if (key == "--quiet") {
      arguments.quiet = true;
    } else if (key == "--verbose") {
      arguments.verbose = true;
    } else if (key == "--target-dir") {
      if (value.empty()) throw UsageError("--target-dir needs a template", command);
      // The template is checked here, so build or onefile never receives one a launcher would
      // refuse; template_problem then says which part is wrong.
      if (!check_path_template(value.c_str())) {
        throw UsageError("--target-dir '" + value + "': " + template_problem(value) + "; the placeholders are " +
                             placeholder_names(false) + " (in any case)",
                         command);
      }
      // Rejects any value whose length reaches the launcher's path buffer, which leaves room for
      // the terminating null.
      if (value.size() >= path_buffer_capacity) {
        throw UsageError("--target-dir '" + value + "' is longer than 4095 characters", command);
      }
      // Runs only after check_path_template succeeds, which is the precondition of
      // per_launch_placeholder_above_last.
      if (std::string above = per_launch_placeholder_above_last(value); !above.empty()) {
        throw UsageError("--target-dir '" + value + "': " + above +
                             " lies above its last component, where a launch would leave a directory per launch "
                             "behind; " +
                             placeholder_names(true, " and ") + " may stand only in the last one",
                         command);
      }
      arguments.target_template = value;
    } else if (key == "--cached") {
      arguments.cached = true;
    } else if (key == "--allow-shared-temp") {
      arguments.allow_shared_temp = true;
    } else if (key == "--env" || key == "--env-prepend" || key == "--env-append") {
      size_t equals_at = value.find('=');
      // A value with no '=', or with '=' first so the name is empty, is rejected; "A=" is accepted
      // with an empty value.
      if (equals_at == 0 || equals_at == std::string::npos) {
        throw UsageError(key + " needs NAME=VALUE, not '" + value + "'", command);
      }
      // Only the part after '=' may hold placeholders, and {DIR} is the only one allowed.
      if (!launch_value_is_valid(value.c_str() + equals_at + 1)) {
        throw UsageError(key + " value '" + value.substr(equals_at + 1) +
                             "' has a placeholder other than {DIR}, or an unclosed brace",
                         command);
      }
      // The whole "NAME=VALUE" text is stored under the setting that matches the option, and the
      // order of the settings is kept.
      const char* setting = key == "--env"           ? launch_setting_env
                            : key == "--env-prepend" ? launch_setting_env_prepend
                                                     : launch_setting_env_append;
      arguments.settings.emplace_back(setting, value);
    } else if (key == "--arg") {
      if (!launch_value_is_valid(value.c_str())) {
        throw UsageError("--arg '" + value + "' has a placeholder other than {DIR}, or an unclosed brace", command);
      }
      arguments.settings.emplace_back(launch_setting_arg, value);
    } else if (key == "--argv0") {
      if (value != "launcher" && value != "program") {
        throw UsageError("--argv0 is 'launcher' or 'program', not '" + value + "'", command);
      }
      // "launcher" is the default, so only "program" adds a setting.
      if (value == "program") arguments.settings.emplace_back(launch_setting_argv0, launch_setting_program);
    } else if (key == "--signals") {
      if (value != "relay" && value != "transparent") {
        throw UsageError("--signals is 'relay' or 'transparent', not '" + value + "'", command);
      }
      // As with --argv0, the default "relay" is left out of the settings.
      if (value == "transparent") arguments.settings.emplace_back(launch_setting_signals, launch_setting_transparent);
    } else if (key == "--grace") {
      int seconds = parse_number(key, value, 0, launch_grace_limit, command);
      // The number is stored in normalised form, so "007" becomes "7".
      arguments.settings.emplace_back(launch_setting_grace, std::to_string(seconds));
    } else if (key == "--no-verify") {
      arguments.no_verify = true;
    } else if (key == "--arch") {
      if (launcher_architecture_named(value) == nullptr) {
        throw UsageError("--arch takes one of " + launcher_architecture_names() + ", not '" + value + "'", command);
      }
      arguments.architecture = value;
    } else if (key == "--json") {
      arguments.json = true;
    } else if (key == "--dir") {
      if (value.empty()) throw UsageError("--dir needs a directory", command);
      arguments.cache_places.push_back(value);
    } else if (key == "--older-than") {
      // Fits in an int, because parse_number returns its value as one.
      arguments.older_than_days = parse_number(key, value, 0, 36500, command);
    } else if (key == "--dry-run") {
      arguments.dry_run = true;
    }
  }
  return arguments;
}

// The checks shared by pack, onefile, build, list and extract: the exact number of positional
// arguments, options that exclude each other, and the -o that is needed. 'cache' does its own
// checks.
void require(const Arguments& arguments, const std::string& command, size_t positional, bool needs_output) {
  if (arguments.positional.size() != positional) {
    throw UsageError("'" + command + "' takes " + std::to_string(positional) +
                         (positional == 1 ? " argument" : " arguments") + ", not " +
                         std::to_string(arguments.positional.size()),
                     command);
  }
  // These combinations are only caught here, after every option has been read, because each option
  // on its own was valid.
  if (arguments.cached && !arguments.target_template.empty()) {
    throw UsageError("--cached and --target-dir exclude each other", command);
  }
  if (arguments.quiet && arguments.verbose) throw UsageError("--quiet and --verbose exclude each other", command);
  // "--output=" with nothing after it also leaves output empty and ends up here.
  if (needs_output && arguments.output.empty()) throw UsageError("-o is required", command);
}

// An output inside the packed directory would be packed by the next
// rebuild, the launcher inside the launcher, again and again.
void refuse_output_inside_directory(const Arguments& arguments, const std::string& command) {
  namespace fs = std::filesystem;
  // Problems reading the paths are ignored here; the pack itself reports them.
  std::error_code error;
  // canonical needs DIR to exist and resolves its links.
  fs::path directory = fs::canonical(arguments.positional[0], error);
  if (error) return;  // the pack says what is wrong with it
  // weakly_canonical also accepts an output that does not exist yet.
  fs::path output = fs::weakly_canonical(arguments.output, error);
  if (error) return;
  // Compares whole path components: /srv/app/bin/app lies inside /srv/app, and so does /srv/app
  // itself, but /srv/app2 does not.
  if (std::mismatch(directory.begin(), directory.end(), output.begin(), output.end()).first == directory.end()) {
    throw UsageError("the output '" + arguments.output + "' lies inside the directory '" + arguments.positional[0] +
                         "' that is packed; write it elsewhere",
                     command);
  }
}

// Fills the pack settings from the arguments. The caller still sets pack.output, because pack
// writes to -o while onefile writes to a temporary block.
PackOptions pack_options_of(const Arguments& arguments) {
  PackOptions pack;
  // With --program the tree is the installed program alone, so no directory is set.
  if (arguments.program.empty()) pack.directory = arguments.positional[0];
  pack.program = arguments.program;
  // --collect-library, --program or --sysroot each turn library collection on, even without
  // --collect-libraries.
  pack.collect.enabled = arguments.collect_libraries || !arguments.collect_library.empty() ||
                         !arguments.program.empty() || !arguments.sysroot.empty();
  pack.collect.libraries = arguments.collect_library;
  pack.collect.excluded = arguments.no_collect;
  pack.collect.verbose = arguments.verbose;
  if (!arguments.sysroot.empty()) {
    std::error_code error;
    // The sysroot is resolved here, and an error on it is a Failure with exit status 1, not a
    // usage error.
    pack.collect.sysroot = std::filesystem::canonical(arguments.sysroot, error).string();
    if (error) throw Failure("--sysroot '" + arguments.sysroot + "': " + error.message());
  }
  pack.main_program = arguments.main_program;
  pack.level = arguments.level;
  pack.workers = arguments.threads;
  pack.frames = arguments.frames;
  pack.frame_cuts = arguments.frame_cuts;
  pack.frame_window_log = arguments.frame_window_log;
  pack.excludes = arguments.excludes;
  pack.times = !arguments.no_times;
  pack.output_name = arguments.output;
  // The progress line appears only when standard error is a terminal and --quiet is not given.
  pack.show_progress = isatty(STDERR_FILENO) == 1 && !arguments.quiet;
  return pack;
}

// The closing line, once what was asked for is written.
void print_summary(const Arguments& arguments, const PackSummary& summary) {
  // On a terminal, or with --verbose, the line is printed unless --quiet is given.
  bool terminal = isatty(STDERR_FILENO) == 1;
  if ((terminal || arguments.verbose) && !arguments.quiet) {
    fputs(summary_line(summary, arguments.output).c_str(), stderr);
  }
}

// Copies the launcher settings. The caller sets payload, and onefile also sets payload_name.
BuildOptions build_options_of(const Arguments& arguments) {
  BuildOptions build;
  build.output = arguments.output;
  build.output_name = arguments.output;
  build.verify = !arguments.no_verify;
  build.target_template = arguments.target_template;
  build.cached = arguments.cached;
  build.allow_shared_temp = arguments.allow_shared_temp;
  build.settings = arguments.settings;
  build.architecture = arguments.architecture;
  return build;
}

// Dispatches on argv[1]. Help and version come first, then the command's options are parsed with
// the mask for that command, and then the command runs. Returns the exit status for success or a
// damaged list, and throws for everything else.
int run(int argc, char** argv) {
  // The empty command makes main point to 'morvax --help'.
  if (argc < 2) throw UsageError("no command given", "");
  std::string command = argv[1];
  // Top-level --help and --version are handled before the command lookup, so they are never
  // reported as unknown commands.
  if (command == "--help" || command == "-h") {
    write_standard_output(general_help_text);
    return 0;
  }
  if (command == "--version" || command == "-V") {
    write_standard_output(std::string("morvax ") + MORVAX_VERSION + "\n");
    return 0;
  }
  const Command* known = find_command(command);
  if (known == nullptr) throw UsageError("unknown command '" + command + "'", "");
  // 'help' reads argv[2] directly, without parse, so 'help' followed by an option name is looked
  // up as a command.
  if (command == "help") {
    // argc 3 is the one allowed case beyond a bare 'help': exactly one word after it.
    if (argc > 3) throw UsageError("'help' takes at most one command", command);
    if (argc == 2) {
      write_standard_output(general_help_text);
      return 0;
    }
    if (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0) {
      write_standard_output(help_text);
      return 0;
    }
    const Command* asked = find_command(argv[2]);
    if (asked == nullptr) throw UsageError(std::string("unknown command '") + argv[2] + "'", "");
    write_standard_output(asked->help());
    return 0;
  }

  // Commands with no bits here, extract and help, accept only --help, -h and "--".
  unsigned allowed = 0;
  if (command == "pack") allowed = output_option | pack_options;
  if (command == "onefile") allowed = output_option | pack_options | target_options;
  if (command == "build") allowed = output_option | target_options | verify_options;
  if (command == "list") allowed = list_options;
  // `morvax cache list|clean`: the first word names what to do.
  const std::string cache_action = command == "cache" && argc > 2 ? argv[2] : "";
  if (cache_action == "list") allowed = cache_options | list_options;
  if (cache_action == "clean") allowed = cache_options | cache_clean_options;
  // Parsing runs before the --help check, so an option that does not belong still fails even when
  // --help is on the line.
  Arguments arguments = parse(argc, argv, command, allowed);
  if (arguments.help) {
    write_standard_output(known->help());
    return 0;
  }

  if (command == "pack") {
    // With --program there is no DIR, so no positional argument is allowed.
    require(arguments, command, arguments.program.empty() ? 1 : 0, true);
    if (arguments.program.empty()) refuse_output_inside_directory(arguments, command);
    PackOptions pack = pack_options_of(arguments);
    pack.output = arguments.output;
    print_summary(arguments, pack_directory(pack));
    return 0;
  }
  if (command == "onefile") {
    require(arguments, command, arguments.program.empty() ? 1 : 0, true);
    if (arguments.program.empty()) refuse_output_inside_directory(arguments, command);
    PackOptions pack = pack_options_of(arguments);
    // The block is written to a temporary file next to the resolved output, and build reads it
    // from there.
    TemporaryFile payload(temporary_name_beside(resolve_output(arguments.output), "morvax-payload"));
    pack.output = payload.path();
    PackSummary summary = pack_directory(pack);
    BuildOptions build = build_options_of(arguments);
    build.payload = payload.path();
    // The name the build reports for the block: the directory or program the user gave, not the
    // temporary file.
    build.payload_name = arguments.program.empty() ? arguments.positional[0] : arguments.program;
    build_launcher(build);
    // The summary is printed only after the launcher has been built, so a failed build prints no
    // closing line.
    print_summary(arguments, summary);
    return 0;
  }
  if (command == "build") {
    require(arguments, command, 1, true);
    BuildOptions build = build_options_of(arguments);
    build.payload = arguments.positional[0];
    build_launcher(build);
    return 0;
  }
  if (command == "cache") {
    // The action is checked only after parse, so an unknown option is reported before an unknown
    // action.
    if (cache_action != "list" && cache_action != "clean") {
      throw UsageError(cache_action.empty() ? "'cache' needs 'list' or 'clean'"
                                            : "'cache' takes 'list' or 'clean', not '" + cache_action + "'",
                       command);
    }
    CacheOptions cache;
    cache.places = arguments.cache_places;
    cache.json = arguments.json;
    // Skips positional[0], which is the action word itself.
    cache.names.assign(arguments.positional.begin() + 1, arguments.positional.end());
    cache.older_than_days = arguments.older_than_days;
    cache.dry_run = arguments.dry_run;
    if (cache_action == "list") {
      // Only 'clean' takes names; with 'list', names are an error.
      if (!cache.names.empty()) throw UsageError("'cache list' takes no names", command);
      return cache_list(cache);
    }
    return cache_clean(cache);
  }
  if (command == "list") {
    require(arguments, command, 1, false);
    // A damaged block still prints its listing and then gives exit status 1 without throwing.
    return list_payload(arguments.positional[0], arguments.json) ? 0 : 1;
  }
  // extract
  require(arguments, command, 2, false);
  // Only extract is left, because every other known command has returned above; it needs FILE and
  // DIR.
  extract_payload(arguments.positional[0], arguments.positional[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The signal handlers are installed before any command runs, so temporary files are removed on a
  // signal.
  remove_temporary_files_on_signals();
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    // For example, a wrong option to pack points to 'morvax help pack'.
    std::string help = error.command.empty() ? "morvax --help" : "morvax help " + error.command;
    fprintf(stderr, "morvax: error: %s (see '%s')\n", error.what(), help.c_str());
    return 2;
  } catch (const std::exception& error) {
    fprintf(stderr, "morvax: error: %s\n", error.what());
    return 1;
  }
}
