// The tree a launcher builds while it unpacks a block, modelled name by
// name without creating anything: which names are files, links and
// directories after each entry. The launcher's unpacker's rules
// (payload/unpack_rules.h), applied here to the modelled tree, refuse an
// entry whose parent is a file or a link, a file or link where a directory
// stands, and a link with an empty target; its program start fails when
// the main program, followed through links inside the tree, is missing,
// loops, is a directory, is a file without its executable flag, or (when
// its first bytes are known) is empty, text without "#!" or an ELF file too
// short for its header, which no kernel starts. After the terminator, a
// times table's record fails when nothing stands at its name or the way
// there is not a directory. `morvax build` refuses such blocks, `morvax
// list` stops where they fail, and `morvax pack` checks the main program it
// is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "payload/unpack.h"
#include "payload/unpack_rules.h"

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

  // A regular file's size and first bytes (up to 64).
  struct FileHead {
    uint64_t size = 0;
    std::string bytes;
  };

  // The launcher's refusal of the entry read whole at position, when the
  // tree built so far makes it fail; otherwise the entry is added. The
  // first entry added is the main program. head, when given, is a regular
  // file's, for the check of the main program's format.
  std::optional<ModelRefusal> add(const std::string& name, bool is_link, bool executable, const std::string& target,
                                  EntryStreamPosition position, const FileHead* head = nullptr);

  // Once every entry is added: the launcher's refusal of a record of the
  // times table that names name (a name the launcher's reader has let
  // through). The launcher enters the directories above it as it does an
  // entry's and sets the time of whatever stands there, file, link or
  // directory, without following a link; records may come in any order,
  // and name one thing again. position: where the message says it failed.
  std::optional<ModelRefusal> time_record(const std::string& name, EntryStreamPosition position) const;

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
    bool head_known = false;
    FileHead head;
  };
  // Why the kernel cannot start the file node at all ("an empty file"),
  // or empty.
  static std::string unstartable(const Node& node);
  const Node* find(const std::string& name) const;
  // What the unpacker's rules see at a node (null: nothing).
  static TreeObject object_of(const Node* node);

  std::string directory_;
  std::string where_;
  std::map<std::string, Node> nodes_;
  std::string main_;
};

// The launcher's line for a refusal of its unpacker's rules
// (payload/unpack_rules.h), naming the entry name or its path.
std::string refusal_text(const UnpackRefusal& refusal, const std::string& name, const std::string& path);

// The launcher's wording of a system error in its messages, which may be
// another C library's than the command's.
std::string launcher_error_text(int error_number);

// A name as the launcher's messages show it: printable ASCII as it is, a
// backslash doubled, every other byte as \xNN.
std::string launcher_escaped(const std::string& name);
