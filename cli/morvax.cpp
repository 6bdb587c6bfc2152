// morvax: makes single-file launchers out of application directories.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/build.h"
#include "cli/common.h"
#include "cli/list.h"
#include "cli/morvax_config.h"
#include "cli/pack.h"

namespace {

const char usage_text[] =
    "usage: morvax pack DIR -o PAYLOAD --main REL [--level N]\n"
    "       morvax build PAYLOAD -o APP [--no-verify] [--target-dir TEMPLATE | --cached]\n"
    "       morvax onefile DIR -o APP --main REL [--level N] [--target-dir TEMPLATE | --cached]\n"
    "       morvax list PAYLOAD\n"
    "\n"
    "  pack     write the directory DIR as a payload block; REL, relative to DIR,\n"
    "           is the program the launcher runs (level 1 to 22, default 19)\n"
    "  build    make the launcher APP around a payload block; it unpacks into\n"
    "           TEMPLATE (default {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}); a\n"
    "           template without {PID}, {TIME}, {TIME_US} or {RANDOM} names one\n"
    "           directory that is unpacked once and kept; --cached is\n"
    "           {CACHE_DIR}/morvax/<APP's name>-<digest of the block>\n"
    "  onefile  pack and build in one step\n"
    "  list     print the entries of a payload block\n";

struct UsageError : Failure {
  using Failure::Failure;
};

struct Arguments {
  std::vector<std::string> positional;
  std::string output;
  std::string main_program;
  int level = 19;
  bool no_verify = false;
  std::string target_template;
  bool cached = false;
};

int parse_level(const std::string& text) {
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < -1000 || value > 1000) throw UsageError("--level needs a number");
  return static_cast<int>(value);
}

Arguments parse(int argc, char** argv, const std::vector<std::string>& allowed) {
  Arguments arguments;
  auto allows = [&](const std::string& option) {
    for (const std::string& name : allowed) {
      if (name == option) return true;
    }
    return false;
  };
  for (int i = 2; i < argc; i++) {
    std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(word + " needs a value");
      return argv[++i];
    };
    if (word.size() > 1 && word[0] == '-' && !allows(word)) throw UsageError("unknown option " + word);
    if (word == "-o") {
      arguments.output = value();
    } else if (word == "--main") {
      arguments.main_program = value();
    } else if (word == "--level") {
      arguments.level = parse_level(value());
    } else if (word == "--no-verify") {
      arguments.no_verify = true;
    } else if (word == "--target-dir") {
      arguments.target_template = value();
      if (arguments.target_template.empty()) throw UsageError("--target-dir needs a template");
    } else if (word == "--cached") {
      arguments.cached = true;
    } else {
      arguments.positional.push_back(word);
    }
  }
  return arguments;
}

void require(const Arguments& arguments, size_t positional, bool needs_output, bool needs_main) {
  if (arguments.positional.size() != positional) throw UsageError("wrong number of arguments");
  if (arguments.cached && !arguments.target_template.empty()) {
    throw UsageError("--cached and --target-dir exclude each other");
  }
  if (needs_output && arguments.output.empty()) throw UsageError("-o is required");
  if (needs_main && arguments.main_program.empty()) throw UsageError("--main is required");
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(usage_text, stdout);
    return 0;
  }
  if (command == "--version") {
    printf("morvax %s\n", MORVAX_VERSION);
    return 0;
  }
  if (command == "pack" || command == "onefile") {
    std::vector<std::string> allowed = {"-o", "--main", "--level"};
    if (command == "onefile") allowed.insert(allowed.end(), {"--target-dir", "--cached"});
    Arguments arguments = parse(argc, argv, allowed);
    require(arguments, 1, true, true);
    PackOptions pack;
    pack.directory = arguments.positional[0];
    pack.main_program = arguments.main_program;
    pack.level = arguments.level;
    if (command == "pack") {
      pack.output = arguments.output;
      pack_directory(pack);
      return 0;
    }
    TemporaryFile payload(temporary_name_beside(resolve_output(arguments.output), "morvax-payload"));
    pack.output = payload.path();
    pack_directory(pack);
    BuildOptions build;
    build.payload = payload.path();
    build.output = arguments.output;
    build.target_template = arguments.target_template;
    build.cached = arguments.cached;
    build_launcher(build);
    return 0;
  }
  if (command == "build") {
    Arguments arguments = parse(argc, argv, {"-o", "--no-verify", "--target-dir", "--cached"});
    require(arguments, 1, true, false);
    BuildOptions build;
    build.payload = arguments.positional[0];
    build.output = arguments.output;
    build.verify = !arguments.no_verify;
    build.target_template = arguments.target_template;
    build.cached = arguments.cached;
    build_launcher(build);
    return 0;
  }
  if (command == "list") {
    Arguments arguments = parse(argc, argv, {});
    require(arguments, 1, false, false);
    list_payload(arguments.positional[0]);
    return 0;
  }
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    fprintf(stderr, "morvax: %s\n%s", error.what(), usage_text);
    return 2;
  } catch (const Failure& error) {
    fprintf(stderr, "morvax: %s\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    fprintf(stderr, "morvax: %s\n", error.what());
    return 1;
  }
}
