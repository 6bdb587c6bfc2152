// The launcher's folders are layers, base < paths < payload < payload_data
// < launcher, and cli (the command) stands above them all: a file includes
// headers of its own folder or of a lower one, never of a higher one, and
// no two modules (a header and its source) include each other.
// docs/architecture.md says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/launcher_harness.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> layers = {"base", "paths", "payload", "payload_data", "launcher", "cli"};

int layer_of(const std::string& folder) {
  for (size_t i = 0; i < layers.size(); i++) {
    if (layers[i] == folder) return static_cast<int>(i);
  }
  return -1;
}

TEST(Layering, NoFolderIncludesAHigherOneAndNoTwoModulesIncludeEachOther) {
  const std::string root = MORVAX_SOURCE_DIR;
  const std::regex include_line("#include \"([a-z_]+)/([^\"]+)\"");
  // Module (folder/stem) to the modules it includes.
  std::map<std::string, std::set<std::string>> includes;
  size_t files = 0;
  for (const std::string& folder : layers) {
    for (const auto& entry : fs::recursive_directory_iterator(root + "/" + folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h") continue;
      files++;
      const std::string relative = fs::relative(entry.path(), root).replace_extension().string();
      const std::string code = harness::read_file(entry.path().string());
      for (auto it = std::sregex_iterator(code.begin(), code.end(), include_line); it != std::sregex_iterator(); ++it) {
        const std::string included_folder = (*it)[1];
        const std::string included =
            included_folder + "/" + fs::path(std::string((*it)[2])).replace_extension().string();
        if (included_folder == "tests") continue;
        EXPECT_LE(layer_of(included_folder), layer_of(folder))
            << entry.path().filename().string() << " in " << folder << "/ includes " << (*it)[0];
        if (included != relative) includes[relative].insert(included);
      }
    }
  }
  ASSERT_GT(files, 40u) << "the sources were read";
  for (const auto& [module, others] : includes) {
    for (const std::string& other : others) {
      const auto back = includes.find(other);
      EXPECT_FALSE(module < other && back != includes.end() && back->second.count(module) == 1)
          << module << " and " << other << " include each other";
    }
  }
}

}  // namespace
