// The tree a launcher builds while it unpacks a block, modelled name by
// name without creating anything: which names are files, links and
// directories after each entry. The launcher's unpacker refuses an entry
// whose parent is a file or a link, a file or link where a directory
// stands, and a link with an empty target; its program start fails when
// the main program, followed through links inside the tree, is missing,
// loops, is a directory or is a file without its executable flag. `morvax
// build` refuses such blocks, `morvax list` stops where they fail, and
// `morvax pack` checks the main program it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "payload/unpack.h"

// A launcher's refusal: its message, the entry it fails at, and for a
// failing program start what the launcher does not say.
struct ModelRefusal {
  std::string message;
  EntryStreamPosition position = {0, 0};
  std::string detail;
};

class UnpackModel {
 public:
  // directory: what stands for the target directory in the launcher's
  // messages; where: what the tree is called in the reasons of a failing
  // program start.
  explicit UnpackModel(std::string directory, std::string where = "the block")
      : directory_(std::move(directory)), where_(std::move(where)) {}

  // The launcher's refusal of the entry read whole at position, when the
  // tree built so far makes it fail; otherwise the entry is added. The
  // first entry added is the main program.
  std::optional<ModelRefusal> add(const std::string& name, bool is_link, bool executable, const std::string& target,
                                  EntryStreamPosition position);

  // Once every entry is added: the launcher's failure to start the main
  // program, if it fails. A link that leaves the tree (an absolute target,
  // a ".." above the top) names what only the machine that runs the
  // launcher has, and is taken as it is.
  std::optional<ModelRefusal> check_main() const;

  // As above, with the reason alone, which follows the main program's name
  // ("is not marked executable").
  struct MainProblem {
    int error_number;
    std::string reason;
    EntryStreamPosition position;
  };
  std::optional<MainProblem> main_problem() const;

 private:
  enum class Kind { directory, file, link };
  struct Node {
    Kind kind;
    bool executable = false;
    std::string target;
    EntryStreamPosition position = {0, 0};
  };
  const Node* find(const std::string& name) const;

  std::string directory_;
  std::string where_;
  std::map<std::string, Node> nodes_;
  std::string main_;
};

// The launcher's wording of a system error in its messages, which may be
// another C library's than the command's.
std::string launcher_error_text(int error_number);
