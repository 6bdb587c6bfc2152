/*
 * Models the launcher's unpacking in memory, creating nothing on disk. add stores each entry as a
 * directory, file or link node in a map keyed by its path, makes missing parent directories, and
 * asks the unpacker's rules whether the tree so far refuses the entry. The first accepted name
 * becomes main_. Once every entry is in, time_record and check_main only read the finished map.
 * main_problem walks the main program's path component by component, putting each link's target at
 * the front of the queue, and refusal_text turns a refusal into the launcher's message line.
 */
#include "cli/unpack_model.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/report.h"

namespace {

// The launcher's "<before><name escaped><after>" line, without its newline.
std::string launcher_line(const char* before, const std::string& name, const char* after) {
  // The line is built with the launcher's own line functions, so its escaping is the one the
  // launcher's messages use; the text is read back from bytes and length, without a newline.
  auto line = std::make_unique<MessageLine>();
  line_start(line.get());
  line_text(line.get(), before);
  line_escaped(line.get(), name.c_str());
  line_text(line.get(), after);
  return std::string(line->bytes, line->length);
}

// With empty text before and after, the line holds only the escaped name.
std::string escaped(const std::string& name) { return launcher_line("", name, ""); }

// Splits on every '/' and keeps empty pieces: "a//b/" gives "a", "", "b", "", "/x" gives "", "x",
// and an empty path gives one empty piece, all of which the walk in main_problem skips.
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// The kernel follows at most 40 links in one path walk (MAXSYMLINKS).
constexpr int link_limit = 40;

}  // namespace

// Under musl only ELOOP is worded here; every other number, and every number without
// MORVAX_LAUNCHER_ON_MUSL, comes from error_text.
std::string launcher_error_text(int error_number) {
#if MORVAX_LAUNCHER_ON_MUSL
  // musl's wording where it differs from glibc's, for the errors a
  // program start is refused with.
  if (error_number == ELOOP) return "Symbolic link loop";
#endif
  return error_text(error_number);
}

std::string launcher_escaped(const std::string& name) { return escaped(name); }

const UnpackModel::Node* UnpackModel::find(const std::string& name) const {
  auto found = nodes_.find(name);
  // Null for a name never added; std::map does not move its elements on insertion, so the pointer
  // stays valid while nodes_ lives.
  return found == nodes_.end() ? nullptr : &found->second;
}

TreeObject UnpackModel::object_of(const Node* node) {
  if (node == nullptr) return tree_nothing;
  if (node->kind == Kind::link) return tree_link;
  return node->kind == Kind::file ? tree_file : tree_directory;
}

std::string refusal_text(const UnpackRefusal& refusal, const std::string& name, const std::string& path) {
  const RefusalWording& wording = refusal_wording(refusal.kind);
  // The wording decides whether the line names the bare entry name or the path under directory_; a
  // nonzero error number adds the launcher's text for it after a colon.
  std::string line = launcher_line(wording.before, wording.names_path ? path : name, wording.after);
  if (refusal.error_number != 0) line += ": " + launcher_error_text(refusal.error_number);
  return line;
}

std::optional<ModelRefusal> UnpackModel::add(const std::string& name, bool is_link, bool executable,
                                             const std::string& target, EntryStreamPosition position,
                                             const FileHead* head) {
  // Turns a rule's answer into add's result: refusal_none means go on, anything else becomes a
  // message at this entry's position, with no detail.
  auto refused = [&](const UnpackRefusal& refusal) -> std::optional<ModelRefusal> {
    if (refusal.kind == refusal_none) return std::nullopt;
    return ModelRefusal{refusal_text(refusal, name, directory_ + "/" + name), position, ""};
  };
  // The directories above the entry, as the unpacker meets them: a missing
  // one is made.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string parent = name.substr(0, slash);
    // try_emplace makes a missing parent a directory at this entry's position and leaves an
    // existing node as it is; for "a/b/c" the loop visits "a", then "a/b".
    auto [at, made] = nodes_.try_emplace(parent, Node{Kind::directory, false, "", position, false, {}});
    if (made) continue;
    // Only a parent that already stood is checked, and the rules refuse a file or link standing in
    // the way.
    if (auto refusal = refused(refusal_for_parent(object_of(&at->second)))) return refusal;
  }
  // The entry itself is judged only after every parent has passed, by what stands at its name and
  // whether a link's target is empty.
  if (auto refusal = refused(refusal_for_entry(object_of(find(name)), is_link, target.empty()))) return refusal;
  // Only the first entry that gets this far becomes the main program; a refused entry never does.
  if (main_.empty()) main_ = name;
  // A link never counts as executable and keeps its target; a file keeps none.
  Node node{is_link ? Kind::link : Kind::file, !is_link && executable, is_link ? target : "", position, false, {}};
  // The head is kept only for files; without one, head_known stays false and unstartable lets the
  // file pass.
  if (head != nullptr && !is_link) {
    node.head_known = true;
    node.head = *head;
  }
  // Assignment overwrites any node that the rules let this entry replace.
  nodes_[name] = std::move(node);
  return std::nullopt;
}

std::optional<ModelRefusal> UnpackModel::time_record(const std::string& name, EntryStreamPosition position) const {
  auto refused = [&](const UnpackRefusal& refusal) -> std::optional<ModelRefusal> {
    if (refusal.kind == refusal_none) return std::nullopt;
    return ModelRefusal{refusal_text(refusal, name, directory_ + "/" + name), position, ""};
  };
  // The directories above it: a missing one is made, and what the record
  // names then cannot be there.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    // Unlike add, this const method makes nothing: a missing parent leaves the record naming
    // nothing.
    const Node* parent = find(name.substr(0, slash));
    if (parent == nullptr) return refused(refusal_for_time_record(tree_nothing));
    if (auto refusal = refused(refusal_for_parent(object_of(parent)))) return refusal;
  }
  // With every parent a directory, what stands at the name decides; a link is judged as a link and
  // not followed.
  return refused(refusal_for_time_record(object_of(find(name))));
}

std::string UnpackModel::unstartable(const Node& node) {
  // Without a recorded head nothing is known to refuse.
  if (!node.head_known) return "";
  const std::string& bytes = node.head.bytes;
  // The recorded size decides emptiness, not the number of bytes held.
  if (node.head.size == 0) return "an empty file";
  // A one-byte head such as "#" compares unequal here and falls through to the later checks.
  if (bytes.compare(0, 2, "#!") == 0) return "";
  if (bytes.compare(0, 4,
                    "\x7f"
                    "ELF") == 0) {
    // The kernel reads the whole header of its class, or takes the file
    // for none.
    const uint64_t header = bytes.size() > 4 && bytes[4] == 1 ? 52 : 64;
    // A class byte of 1 needs 52 bytes and any other needs 64: a 40-byte file of class 1 gives "an
    // ELF file of 40 bytes, too short for its header".
    if (node.head.size >= header) return "";
    return "an ELF file of " + std::to_string(node.head.size) + (node.head.size == 1 ? " byte" : " bytes") +
           ", too short for its header";
  }
  // Text (no NUL among its first bytes) is run by a shell, never by the
  // kernel; other formats may have a handler there (binfmt_misc).
  if (bytes.find('\0') == std::string::npos) return "a text file that does not begin with '#!'";
  // Bytes holding a NUL that match none of the checks above pass.
  return "";
}

std::optional<UnpackModel::MainProblem> UnpackModel::main_problem() const {
  const Node* main = find(main_);
  // main_ is empty, or names nothing, when no entry was accepted: there is nothing to check.
  if (main == nullptr) return std::nullopt;
  if (main->kind == Kind::file) {
    // EACCES for a file without its executable flag, ENOEXEC for one the kernel would not start;
    // both report the main program's position.
    if (!main->executable) return MainProblem{EACCES, "is not marked executable", main->position};
    std::string why = unstartable(*main);
    if (why.empty()) return std::nullopt;
    return MainProblem{ENOEXEC, "is " + why, main->position};
  }
  const std::string link = "is a symbolic link to '" + escaped(main->target) + "'";
  // The kernel's walk, with the target directory as the top: each
  // component looked up in the tree, links followed relative to their own
  // directory.
  std::vector<std::string> current;
  // pending holds the components still to resolve; current holds the directories reached so far,
  // counted from the top.
  std::deque<std::string> pending;
  for (const std::string& component : components_of(main_)) pending.push_back(component);
  int links = 0;
  while (!pending.empty()) {
    std::string component = pending.front();
    pending.pop_front();
    // Empty pieces from doubled or trailing slashes, and ".", leave current as it is.
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (current.empty()) return std::nullopt;  // above the top: not in the block
      current.pop_back();
      continue;
    }
    std::string name;
    // Joins current into the key nodes_ uses: current {"a", "b"} with component "c" gives "a/b/c".
    for (const std::string& part : current) name += part + "/";
    name += component;
    const Node* node = find(name);
    // A missing component ends the walk with ENOENT, reported at the main program's position
    // rather than the missing name's.
    if (node == nullptr) return MainProblem{ENOENT, link + ", which names nothing in " + where_, main->position};
    if (node->kind == Kind::directory) {
      current.push_back(component);
      continue;
    }
    if (node->kind == Kind::file) {
      // A file that still has components after it would be used as a directory, which gives
      // ENOTDIR.
      if (!pending.empty()) {
        return MainProblem{ENOTDIR, link + ", whose way passes through the file '" + escaped(name) + "'",
                           main->position};
      }
      if (!node->executable) {
        return MainProblem{EACCES, link + ", which leads to '" + escaped(name) + "', a file not marked executable",
                           main->position};
      }
      std::string why = unstartable(*node);
      if (why.empty()) return std::nullopt;
      return MainProblem{ENOEXEC, link + ", which leads to '" + escaped(name) + "', " + why, main->position};
    }
    // Every link counts, the main program itself included, so the 41st link met fails with ELOOP.
    if (++links > link_limit) return MainProblem{ELOOP, link + ", which leads round in a loop", main->position};
    if (!node->target.empty() && node->target[0] == '/') return std::nullopt;  // outside the block
    // current is not reset, so a relative target resolves from the link's own directory, ahead of
    // whatever followed the link.
    std::vector<std::string> more = components_of(node->target);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  // The queue ran out with current on a directory, for instance a target of ".": EACCES.
  return MainProblem{EACCES, link + ", which leads to a directory", main->position};
}

std::optional<ModelRefusal> UnpackModel::check_main() const {
  std::optional<MainProblem> problem = main_problem();
  if (!problem) return std::nullopt;
  // The launcher's own line carries only the program-start wording and error text; which program
  // and why go to detail.
  return ModelRefusal{refusal_text({refusal_program_start, problem->error_number}, "", ""), problem->position,
                      "the main program '" + escaped(main_) + "' " + problem->reason};
}
