// The documents that describe the command say what the command does: the
// manual page (packaging/morvax.1, the one full reference) is of this
// version and has the commands of `morvax --help` and, per command, the options of its help, no more and
// no fewer; the bash completion offers those commands; the manual page's
// ENVIRONMENT has every variable the launcher reads or sets, and no other;
// CI runs the README's test command; the links between the documents lead
// to files and headings that exist. The options the completion offers per
// command are checked in debian_package_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

const std::string source_dir = MORVAX_SOURCE_DIR;

std::string manual_page() { return harness::read_file(source_dir + "/packaging/morvax.1"); }

// Every match of the first group of pattern in text.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  const std::regex expression(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

// The commands `morvax --help` lists under "commands:".
std::set<std::string> commands_in_help() {
  std::set<std::string> commands;
  bool listing = false;
  for (const std::string& line : harness::lines_of(harness::morvax({"--help"}).out)) {
    if (line == "commands:") {
      listing = true;
    } else if (listing && line.empty()) {
      break;
    } else if (listing) {
      std::smatch match;
      if (std::regex_search(line, match, std::regex("^  ([a-z][a-z0-9-]*) "))) commands.insert(match[1]);
    }
  }
  return commands;
}

// A roff line's text as it reads: "\-" is "-".
std::string unescaped(std::string line) {
  for (size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) line.erase(at, 1);
  return line;
}

struct ManualPage {
  // Per command, the options of the .TP entries under its section below
  // COMMANDS ("morvax NAME ...") and under the subsections of SHARED
  // OPTIONS whose titles name it in parentheses.
  std::map<std::string, std::set<std::string>> options;
  // The names of the .TP entries under ENVIRONMENT.
  std::set<std::string> variables;
  // Subsections of SHARED OPTIONS that name no commands.
  std::vector<std::string> unassigned;
};

ManualPage read_manual_page() {
  ManualPage page;
  std::istringstream lines(manual_page());
  std::string line;
  std::string section;
  std::set<std::string> commands;
  bool tag_follows = false;
  int nesting = 0;
  while (std::getline(lines, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      section = line.substr(4);
      section.erase(std::remove(section.begin(), section.end(), '"'), section.end());
      commands.clear();
      continue;
    }
    if (line.rfind(".SS ", 0) == 0) {
      commands.clear();
      const std::string title = unescaped(line.substr(4));
      std::smatch match;
      if (section == "COMMANDS" && std::regex_search(title, match, std::regex("^\"?morvax ([a-z][a-z0-9-]*)"))) {
        commands.insert(match[1]);
      } else if (section == "SHARED OPTIONS") {
        if (std::regex_search(title, match, std::regex("\\(([a-z0-9, -]+)\\)"))) {
          for (const std::string& name : matches(match[1], "([a-z][a-z0-9-]*)")) commands.insert(name);
        } else {
          page.unassigned.push_back(title);
        }
      }
      continue;
    }
    // Tags nested in an entry (.RS to .RE) list its values, not entries.
    if (line.rfind(".RS", 0) == 0) ++nesting;
    if (line.rfind(".RE", 0) == 0 && nesting > 0) --nesting;
    if (line == ".TP") {
      tag_follows = true;
      continue;
    }
    if (!tag_follows) continue;
    tag_follows = false;
    if (section == "ENVIRONMENT" && nesting == 0) {
      for (const std::string& name : matches(line, "([A-Z][A-Z0-9_]+)")) {
        if (name != "B" && name != "BR" && name != "BI" && name != "I") page.variables.insert(name);
      }
    }
    for (const std::string& command : commands) {
      for (const std::string& option : matches(unescaped(line), "(--[a-z0-9-]+)")) page.options[command].insert(option);
    }
  }
  return page;
}

TEST(Documentation, TheManualPageHasEachCommandWithTheOptionsOfItsHelp) {
  const std::set<std::string> commands = commands_in_help();
  ASSERT_TRUE(commands.count("pack") == 1 && commands.count("build") == 1) << "the help's list of commands was read";
  const ManualPage page = read_manual_page();
  EXPECT_EQ(page.unassigned, std::vector<std::string>{})
      << "a subsection of SHARED OPTIONS names the commands that take its options in parentheses";
  const std::string text = manual_page();
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(text.find(".B morvax " + command), std::string::npos) << "in the synopsis";
    EXPECT_NE(text.find(".SS \"morvax " + command), std::string::npos) << "a section of its own below COMMANDS";
    const auto documented = page.options.find(command);
    EXPECT_EQ(documented == page.options.end() ? std::set<std::string>{} : documented->second,
              harness::options_in_help(command));
  }
  for (const auto& [command, options] : page.options) {
    EXPECT_EQ(commands.count(command), 1u)
        << "the manual page has options for '" << command << "', which the help does not list";
  }
}

TEST(Documentation, TheManualPageIsOfThisVersion) {
  std::smatch match;
  const std::string text = manual_page();
  ASSERT_TRUE(std::regex_search(text, match, std::regex("\n\\.TH MORVAX 1 \"[0-9-]+\" \"([^\"]+)\"")));
  EXPECT_EQ(std::string(match[1]) + "\n", harness::morvax({"--version"}).out);
}

TEST(Documentation, TheCompletionOffersTheCommandsOfTheHelp) {
  if (!harness::exists("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "bash-completion is not installed";
  const std::string completion = source_dir + "/packaging/morvax.bash-completion";
  harness::RunResult offered = harness::shell(
      "bash -c 'source /usr/share/bash-completion/bash_completion; source " + completion +
      "; COMP_WORDS=(morvax \"\"); COMP_CWORD=1; COMP_LINE=\"morvax \"; COMP_POINT=${#COMP_LINE}; _morvax morvax "
      "\"\" morvax; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
  ASSERT_EQ(offered.status, 0) << offered.err;
  std::vector<std::string> lines = harness::lines_of(offered.out);
  std::set<std::string> completed(lines.begin(), lines.end());
  EXPECT_EQ(completed.erase("--help"), 1u);
  EXPECT_EQ(completed.erase("--version"), 1u);
  completed.erase("");
  EXPECT_EQ(completed, commands_in_help()) << offered.out;
}

// What the launcher's code reads with getenv and names as "MORVAX_..."
// (the variables it sets for the program and reads back).
TEST(Documentation, TheManualPageNamesEveryVariableTheLauncherReadsOrSets) {
  std::set<std::string> used;
  for (const char* folder : {"base", "paths", "payload", "payload_data", "launcher"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_dir + "/" + folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      const std::string code = harness::read_file(entry.path().string());
      for (const std::string& name : matches(code, "getenv\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)")) used.insert(name);
      for (const std::string& name : matches(code, "\"(MORVAX_[A-Z0-9_]+)\"")) used.insert(name);
    }
  }
  ASSERT_EQ(used.count("TMPDIR"), 1u) << "the launcher's sources were read";
  EXPECT_EQ(read_manual_page().variables, used) << "the entries under ENVIRONMENT";
}

// .ci/run must run the README's test command as it is written there.
TEST(Documentation, CiRunsTheReadmesTestCommand) {
  const std::string readme = harness::read_file(source_dir + "/README.md");
  std::string test_command;
  for (const std::string& line : harness::lines_of(readme)) {
    if (line.rfind("cmake -S . -B build && ", 0) == 0 && line.find("ctest ") != std::string::npos) {
      test_command = line;
      break;
    }
  }
  ASSERT_FALSE(test_command.empty()) << "the README has a line that builds and runs the tests";
  std::set<std::string> ci_lines;
  for (const std::string& line : harness::lines_of(harness::read_file(source_dir + "/.ci/run"))) ci_lines.insert(line);
  EXPECT_EQ(ci_lines.count(test_command), 1u) << test_command;
}

// A heading's anchor as the Markdown renderers make it: lower case, spaces
// as '-', punctuation other than '-' and '_' dropped.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::set<std::string> anchors_in(const std::string& markdown) {
  std::set<std::string> anchors;
  bool fenced = false;
  for (const std::string& line : harness::lines_of(markdown)) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (fenced) continue;
    std::smatch match;
    if (std::regex_match(line, match, std::regex("#+ (.*)"))) anchors.insert(anchor_of(match[1]));
  }
  return anchors;
}

TEST(Documentation, LinksBetweenTheDocumentsLeadToFilesAndHeadingsThatExist) {
  std::vector<fs::path> documents = {source_dir + "/README.md", source_dir + "/bench/README.md"};
  for (const auto& entry : fs::directory_iterator(source_dir + "/docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  ASSERT_GE(documents.size(), 4u);
  const std::regex link("\\]\\(([^)#\\s]*)(#[^)\\s]*)?\\)");
  for (const fs::path& document : documents) {
    SCOPED_TRACE(document.string());
    const std::string text = harness::read_file(document.string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      const std::string anchor = (*it)[2].matched ? std::string((*it)[2]).substr(1) : "";
      if (target.find("://") != std::string::npos) continue;
      const fs::path file = target.empty() ? document : document.parent_path() / target;
      ASSERT_TRUE(fs::exists(file)) << (*it)[0];
      if (!anchor.empty()) {
        EXPECT_EQ(anchors_in(harness::read_file(file.string())).count(anchor), 1u) << (*it)[0];
      }
    }
  }
}

}  // namespace
