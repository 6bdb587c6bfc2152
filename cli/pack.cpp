#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression, stable since zstd 1.3
#define XXH_INLINE_ALL
#include "cli/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cli/collect.h"
#include "cli/common.h"
#include "cli/pack_record.h"
#include "cli/progress.h"
#include "cli/unpack_model.h"
#include "payload/format.h"
#include "payload/frames.h"

namespace {

struct PackEntry {
  std::string name;  // relative to the packed directory
  bool is_link = false;
  bool executable = false;
  uint64_t size = 0;   // as the walk found it: the file's bytes, or the link target's length
  std::string target;  // a link's, as the walk read it
  // Read from here rather than from the tree (collected files).
  std::string source;
  // The copy in the payload is rewritten so (a collection's).
  bool rewritten = false;
  ObjectRewrite rewrite;
  // The table of interpreter fields, written once the rewritten copies
  // have told where theirs are.
  bool is_table = false;

  // The bytes this entry takes in the entry stream.
  uint64_t stream_size() const { return name.size() + 2 + (is_link ? size + 1 : 8 + size); }
};

std::string join(const std::string& directory, const std::string& name) {
  return name.empty() ? directory : directory + "/" + name;
}

void check_name(const std::string& name) {
  if (name.size() >= entry_name_capacity) {
    throw Failure("'" + name + "': name of " + std::to_string(name.size()) +
                  " bytes; a payload carries names of at most 1023");
  }
}

// What a payload can carry of one non-directory: a regular file or a
// symbolic link. Everything else is refused.
PackEntry describe(const std::string& root, const std::string& name, const struct stat& status) {
  check_name(name);
  PackEntry entry;
  entry.name = name;
  entry.size = static_cast<uint64_t>(status.st_size);
  if (S_ISLNK(status.st_mode)) {
    entry.is_link = true;
  } else if (S_ISREG(status.st_mode)) {
    entry.executable = (status.st_mode & S_IXUSR) != 0;
  } else {
    throw Failure("'" + join(root, name) +
                  "' is a device, FIFO or socket; a payload carries only regular files and symbolic links");
  }
  return entry;
}

// Whether the path's components from path_at on match the pattern's from
// pattern_at on: each with fnmatch, where "*" and "?" stay within a
// component, and a component "**" matches any number of components, none
// included.
bool components_match(const std::vector<std::string>& pattern, size_t pattern_at, const std::vector<std::string>& path,
                      size_t path_at) {
  if (pattern_at == pattern.size()) return path_at == path.size();
  if (pattern[pattern_at] == "**") {
    for (size_t skipped = path_at; skipped <= path.size(); skipped++) {
      if (components_match(pattern, pattern_at + 1, path, skipped)) return true;
    }
    return false;
  }
  return path_at < path.size() && fnmatch(pattern[pattern_at].c_str(), path[path_at].c_str(), 0) == 0 &&
         components_match(pattern, pattern_at + 1, path, path_at + 1);
}

std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> components;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    components.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return components;
    start = slash + 1;
  }
}

// The --exclude patterns. One without '/' is matched against each name on
// an entry's path, one with '/' against the whole path relative to the
// packed directory, where '*' and '?' do not match a '/' and a component
// "**" matches any number of directories (lib/**/test). A '/' at the end
// limits a pattern to directories and is dropped before matching.
class Exclusions {
 public:
  explicit Exclusions(const std::vector<std::string>& patterns) {
    for (const std::string& text : patterns) {
      Pattern pattern;
      pattern.text = text;
      pattern.glob = text;
      while (!pattern.glob.empty() && pattern.glob.back() == '/') {
        pattern.glob.pop_back();
        pattern.directories_only = true;
      }
      if (pattern.glob.empty()) throw Failure("--exclude '" + text + "' names nothing");
      pattern.whole_path = pattern.glob.find('/') != std::string::npos;
      if (pattern.whole_path) pattern.components = components_of(pattern.glob);
      patterns_.push_back(std::move(pattern));
    }
  }

  // The pattern that leaves out the object at relative, whose directory
  // was not left out itself; null when none does.
  const std::string* excluding(const std::string& relative, bool is_directory) const {
    size_t slash = relative.rfind('/');
    const char* leaf = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    for (const Pattern& pattern : patterns_) {
      if (pattern.directories_only && !is_directory) continue;
      bool matched = pattern.whole_path ? components_match(pattern.components, 0, components_of(relative), 0)
                                        : fnmatch(pattern.glob.c_str(), leaf, 0) == 0;
      if (matched) {
        pattern.matched = true;
        return &pattern.text;
      }
    }
    return nullptr;
  }

  // The patterns that left nothing out: a misspelt one would otherwise
  // pass unnoticed, and its files be packed.
  void warn_of_unmatched() const {
    for (const Pattern& pattern : patterns_) {
      if (!pattern.matched) {
        fprintf(stderr, "morvax: warning: --exclude '%s' matches nothing in the directory\n", pattern.text.c_str());
      }
    }
  }

 private:
  struct Pattern {
    std::string text;  // as given
    std::string glob;
    bool whole_path = false;
    bool directories_only = false;
    std::vector<std::string> components;  // of a whole-path pattern
    mutable bool matched = false;
  };
  std::vector<Pattern> patterns_;
};

// Lists the directory open as directory_fd (the walk takes the descriptor)
// and, below it, every subdirectory, each opened relative to its parent
// without following a link: a directory replaced by a link meanwhile is
// refused, never entered. What the exclusions leave out is not entered
// either.
void walk(int directory_fd, const std::string& root, const std::string& relative, const Exclusions& exclusions,
          std::vector<PackEntry>& entries) {
  std::string path = join(root, relative);
  DIR* directory = fdopendir(directory_fd);
  if (directory == nullptr) {
    int error_number = errno;
    close(directory_fd);
    errno = error_number;
    fail_errno("couldn't read directory '" + path + "'");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, closedir);
  bool empty = true;
  for (;;) {
    errno = 0;
    struct dirent* item = readdir(directory);
    if (item == nullptr) {
      if (errno != 0) fail_errno("couldn't read directory '" + path + "'");
      break;
    }
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
    empty = false;
    std::string name = relative.empty() ? std::string(item->d_name) : relative + "/" + item->d_name;
    struct stat status;
    if (fstatat(dirfd(directory), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      fail_errno("couldn't read '" + join(root, name) + "'");
    }
    if (exclusions.excluding(name, S_ISDIR(status.st_mode)) != nullptr) continue;
    if (S_ISDIR(status.st_mode)) {
      int below = openat(dirfd(directory), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) fail_errno("couldn't read directory '" + join(root, name) + "'");
      walk(below, root, name, exclusions, entries);
    } else {
      PackEntry entry = describe(root, name, status);
      if (entry.is_link) {
        // What the check of a main program that is a link follows; the
        // packing reads the target again.
        std::vector<char> target(entry_name_capacity);
        ssize_t length = readlinkat(dirfd(directory), item->d_name, target.data(), target.size());
        if (length < 0) fail_errno("couldn't read link '" + join(root, name) + "'");
        entry.target.assign(target.data(), static_cast<size_t>(length));
      }
      entries.push_back(std::move(entry));
    }
  }
  if (empty && !relative.empty()) {
    fprintf(stderr, "morvax: warning: '%s' is an empty directory, which a payload cannot carry; left out\n",
            path.c_str());
  }
}

// "./bin//app" names the same entry as "bin/app"; ".." and absolute paths
// would name something outside the directory.
std::string normalize_main(const std::string& text) {
  if (text.empty() || text[0] == '/') throw Failure("--main '" + text + "' must be a path relative to the directory");
  std::string normal;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (component == "..") throw Failure("--main '" + text + "' must name a path inside the directory");
    if (!component.empty() && component != ".") normal += (normal.empty() ? "" : "/") + component;
    start = end + 1;
  }
  if (normal.empty()) throw Failure("--main '" + text + "' names no file");
  return normal;
}

// What --main names, once the exclusions have been checked against it and
// it has been found to be a file or a link.
std::string checked_main(const std::string& root, const std::string& text, const Exclusions& exclusions) {
  std::string main_name = normalize_main(text);
  std::string main_path = join(root, main_name);
  // The main program and each directory above it, as the walk meets them.
  for (size_t end = main_name.find('/');; end = main_name.find('/', end + 1)) {
    bool directory = end != std::string::npos;
    if (const std::string* pattern = exclusions.excluding(main_name.substr(0, end), directory)) {
      throw Failure("main program '" + main_path + "' is left out by --exclude '" + *pattern + "'");
    }
    if (!directory) break;
  }
  struct stat status;
  if (lstat(main_path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw Failure("main program '" + main_path + "' does not exist");
    fail_errno("couldn't read main program '" + main_path + "'");
  }
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
    throw Failure("main program '" + main_path + "' is neither a regular file nor a symbolic link");
  }
  return main_name;
}

// Without --main: the one executable regular file at the top level. A link
// is not taken, nor a file in a subdirectory.
std::string default_main(const std::string& root, const std::vector<PackEntry>& entries) {
  std::vector<std::string> candidates;
  for (const PackEntry& entry : entries) {
    if (entry.executable && !entry.is_link && entry.name.find('/') == std::string::npos) {
      candidates.push_back(entry.name);
    }
  }
  if (candidates.size() == 1) return candidates[0];
  if (candidates.empty()) {
    throw Failure("'" + root + "' holds no executable file at its top level; name the program with --main");
  }
  std::sort(candidates.begin(), candidates.end());
  std::string names;
  for (const std::string& name : candidates) names += (names.empty() ? "" : ", ") + name;
  throw Failure("'" + root + "' holds " + std::to_string(candidates.size()) + " executable files at its top level (" +
                names + "); name the program with --main");
}

std::vector<PackEntry> collect_entries(const PackOptions& options, int root_fd) {
  const std::string& root = options.directory;
  struct stat status;
  if (fstat(root_fd, &status) != 0) fail_errno("couldn't read directory '" + root + "'");
  if (!S_ISDIR(status.st_mode)) throw Failure("'" + root + "' is not a directory");

  Exclusions exclusions(options.excludes);
  // A wrong --main is told before the walk, which may take long.
  std::string main_name;
  if (!options.main_program.empty()) main_name = checked_main(root, options.main_program, exclusions);

  std::vector<PackEntry> entries;
  int listed = dup(root_fd);
  if (listed < 0) fail_errno("couldn't read directory '" + root + "'");
  walk(listed, root, "", exclusions, entries);
  exclusions.warn_of_unmatched();
  if (main_name.empty()) main_name = default_main(root, entries);
  std::string main_path = join(root, main_name);
  // The main program first; the rest in byte order of their names, so that
  // the same tree always gives the same bytes.
  auto main_entry =
      std::find_if(entries.begin(), entries.end(), [&](const PackEntry& entry) { return entry.name == main_name; });
  // A main reached through a symbolic link to a directory is not in the walk.
  if (main_entry == entries.end()) throw Failure("main program '" + main_path + "' is not inside '" + root + "'");
  if (!main_entry->is_link && !main_entry->executable) {
    throw Failure("main program '" + main_path + "' has no owner-execute bit; a launcher could not run it");
  }
  std::iter_swap(entries.begin(), main_entry);
  std::sort(entries.begin() + 1, entries.end(), [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  if (entries.front().is_link) {
    // A launch runs what the link leads to in the unpacked tree: it must be
    // there, an executable file, and reached without a loop.
    UnpackModel model(".", "'" + root + "'");
    for (const PackEntry& entry : entries)
      (void)model.add(entry.name, entry.is_link, entry.executable, entry.target, {});
    if (auto problem = model.main_problem()) {
      throw Failure("main program '" + main_path + "' " + problem->reason + "; a launcher could not run it");
    }
  }
  return entries;
}

// The cores this process may run on.
int available_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Feeds the entry stream to the compressor through one staging buffer and
// writes the frame as it comes out, so memory stays bounded whatever the
// size of the tree.
class FrameWriter {
 public:
  FrameWriter(int output, const std::string& output_path, const PackOptions& options, PackProgress& progress)
      : output_(output),
        output_path_(output_path),
        progress_(progress),
        staged_(staging_size),
        compressed_(ZSTD_CStreamOutSize()),
        frame_window_log_(options.frame_window_log > 0 ? options.frame_window_log : payload_frame_window_log),
        level_(options.level) {
    context_ = ZSTD_createCCtx();
    if (context_ == nullptr) throw Failure("couldn't allocate the compressor");
    set(ZSTD_c_compressionLevel, options.level, "compression level");
    set(ZSTD_c_windowLog, payload_window_log, "window log");
    // The long-distance matcher costs little at this window and keeps the
    // multi-threaded jobs small enough to run side by side.
    set(ZSTD_c_enableLongDistanceMatching, 1, "long-distance matching");
    set(ZSTD_c_contentSizeFlag, 0, "content size flag");
    set(ZSTD_c_checksumFlag, 0, "checksum flag");
    set(ZSTD_c_dictIDFlag, 0, "dictionary id flag");
    // With one worker or more the frame is the same whatever their number.
    int workers = options.workers > 0 ? options.workers : available_cores();
    set(ZSTD_c_nbWorkers, std::max(workers, 1), "number of threads");
    (void)XXH3_64bits_reset(&digest_);
  }

  // Cuts the stream into frames at these offsets (ascending, before the
  // terminator), each frame of a total stream of total bytes recording its
  // content size, and an index after the last. Without cuts: one frame, no
  // index; with record_size it records its content size too, so that a
  // launch sizes the decoder's history to the stream (a small stream is
  // decoded in one pass, with no history at all) rather than to the whole
  // window. Without it the frame is as every block before frames had it.
  void cut_at(std::vector<uint64_t> cuts, uint64_t total, bool record_size) {
    cuts_ = std::move(cuts);
    total_ = total;
    if (!cuts_.empty()) {
      // A launch's thread holds its frame's last window, not the frame: a
      // frame larger than the window is decoded with pages given back
      // behind it. The long-distance matcher still finds what repeats
      // within the window.
      set(ZSTD_c_windowLog, frame_window_log_, "window log");
      // The compressor's threads share a frame in jobs of half a window,
      // each starting from the half window before it. Its defaults, jobs
      // of four windows, and at level 19 and above an overlap of a whole
      // window (which is also the smallest job it allows), made a frame of
      // 58 MB one job or two and left most threads idle: the benchmark's
      // 350 MB tree took 197 s at level 19 on 8 cores, 40 s now, and 90 MB
      // of shared libraries in 2 frames 32 s, 16 s now, for 0.24% more.
      set(ZSTD_c_jobSize, 1 << (frame_window_log_ - 1), "job size");
      if (level_ >= 19) set(ZSTD_c_overlapLog, 8, "overlap");
      begin_frame();
    } else if (record_size) {
      // The compressor shrinks the window to the pledged size: nothing is
      // lost, the stream being no longer than it.
      check(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1), "record the content size");
      check(ZSTD_CCtx_setPledgedSrcSize(context_, total), "pledge the frame's size");
    }
  }

  // The entry whose bytes follow: its number, and its whole size in the
  // stream; head_size bytes of it (name, flags, size or target) come first.
  void begin_entry(uint64_t number, uint64_t size, uint64_t head_size) {
    entry_number_ = number;
    entry_start_ = stream_length_;
    entry_size_ = size;
    head_size_ = head_size;
    head_.clear();
  }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  ~FrameWriter() { ZSTD_freeCCtx(context_); }

  void append(const void* bytes, size_t count) {
    const char* cursor = static_cast<const char*>(bytes);
    while (count > 0) {
      if (next_cut_ < cuts_.size() && stream_length_ == cuts_[next_cut_]) {
        end_frame();
        next_cut_++;
        begin_frame();
      }
      size_t take = std::min(count, staged_.size() - staged_length_);
      if (next_cut_ < cuts_.size()) take = std::min<uint64_t>(take, cuts_[next_cut_] - stream_length_);
      if (stream_length_ - entry_start_ < head_size_) {
        size_t in_head = static_cast<size_t>(std::min<uint64_t>(take, head_size_ - (stream_length_ - entry_start_)));
        head_.append(cursor, in_head);
      }
      memcpy(staged_.data() + staged_length_, cursor, take);
      staged_length_ += take;
      stream_length_ += take;
      cursor += take;
      count -= take;
      if (staged_length_ == staged_.size()) compress_staged(ZSTD_e_continue);
    }
  }

  // The frames' records and the index frame (payload/frames.h), for a
  // block cut into frames.
  std::string index_frame() const {
    if (records_.empty()) return "";
    std::string content;
    auto put = [&](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; i++) content.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(records_.size(), 8);
    put(total_, 8);
    for (const Record& record : records_) {
      put(record.block_offset, 8);
      put(record.length, 8);
      put(record.stream_offset, 8);
      put(record.digest, 8);
      put(record.entry, 8);
      put(record.content_offset, 8);
      put(record.prefix.size(), 4);
      content += record.prefix;
    }
    put(XXH3_64bits(content.data(), content.size()), 8);
    size_t length = content.size() + 4 + sizeof frame_index_marker;
    put(length, 4);
    content.append(frame_index_marker, sizeof frame_index_marker);
    std::string frame;
    for (int i = 0; i < 4; i++) frame.push_back(static_cast<char>(frame_index_magic >> (8 * i)));
    for (int i = 0; i < 4; i++) frame.push_back(static_cast<char>(length >> (8 * i)));
    return frame + content;
  }
  // The frames' compressed sizes, for a block cut into frames.
  std::vector<uint64_t> frame_lengths() const {
    std::vector<uint64_t> lengths;
    for (const Record& record : records_) lengths.push_back(record.length);
    return lengths;
  }

  // The staged rest goes in as ordinary input first: a frame ended on its
  // very first call would tell the compressor the whole size, and it would
  // shrink the window and record the content size where --frames 1 asks
  // for neither.
  void finish() {
    if (!cuts_.empty()) {
      end_frame();
      return;
    }
    compress_staged(ZSTD_e_continue);
    compress_staged(ZSTD_e_end);
  }
  uint64_t frame_length() const { return frame_length_; }
  uint64_t stream_length() const { return stream_length_; }

  // Tells the progress how far the compressor has got: what its workers
  // have compressed, not what they hold in their buffers.
  void report_progress() {
    if (progress_.due()) progress_.update(ZSTD_getFrameProgression(context_).consumed);
  }

 private:
  static constexpr size_t staging_size = 4 << 20;

  void set(ZSTD_cParameter parameter, int value, const char* what) {
    size_t result = ZSTD_CCtx_setParameter(context_, parameter, value);
    if (ZSTD_isError(result)) {
      throw Failure(std::string("couldn't set the ") + what + " to " + std::to_string(value) + ": " +
                    ZSTD_getErrorName(result));
    }
  }

  void compress_staged(ZSTD_EndDirective directive) {
    ZSTD_inBuffer input = {staged_.data(), staged_length_, 0};
    for (;;) {
      ZSTD_outBuffer out = {compressed_.data(), compressed_.size(), 0};
      size_t remaining = ZSTD_compressStream2(context_, &out, &input, directive);
      if (ZSTD_isError(remaining)) throw Failure(std::string("compression failed: ") + ZSTD_getErrorName(remaining));
      write_all(output_, compressed_.data(), out.pos, output_path_);
      (void)XXH3_64bits_update(&digest_, compressed_.data(), out.pos);
      frame_length_ += out.pos;
      report_progress();
      bool done = directive == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
      if (done) break;
    }
    staged_length_ = 0;
  }

  struct Record {
    uint64_t block_offset;
    uint64_t length;
    uint64_t stream_offset;
    uint64_t digest;
    uint64_t entry;
    uint64_t content_offset;
    std::string prefix;
  };

  // A frame of the cut stream begins: its content size pledged, so that
  // the frame records it (and a window larger than it shrinks to it), and
  // the state of the entry in progress noted.
  void begin_frame() {
    uint64_t end = next_cut_ < cuts_.size() ? cuts_[next_cut_] : total_;
    check(ZSTD_CCtx_reset(context_, ZSTD_reset_session_only), "start a frame");
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1), "record the content size");
    check(ZSTD_CCtx_setPledgedSrcSize(context_, end - stream_length_), "pledge the frame's size");
    Record record{payload_header_size + frame_length_, 0, stream_length_, 0, entry_number_, 0, head_};
    uint64_t into = stream_length_ - entry_start_;
    if (stream_length_ > 0 && into >= head_size_) record.content_offset = into - head_size_;
    records_.push_back(std::move(record));
    (void)XXH3_64bits_reset(&digest_);
  }

  void end_frame() {
    compress_staged(ZSTD_e_end);
    Record& record = records_.back();
    record.length = payload_header_size + frame_length_ - record.block_offset;
    record.digest = XXH3_64bits_digest(&digest_);
  }

  void check(size_t result, const char* what) {
    if (ZSTD_isError(result)) throw Failure(std::string("couldn't ") + what + ": " + ZSTD_getErrorName(result));
  }

  ZSTD_CCtx* context_ = nullptr;
  int output_;
  const std::string& output_path_;
  PackProgress& progress_;
  std::vector<char> staged_;
  size_t staged_length_ = 0;
  std::vector<char> compressed_;
  uint64_t frame_length_ = 0;
  uint64_t stream_length_ = 0;
  std::vector<uint64_t> cuts_;
  size_t next_cut_ = 0;
  uint64_t total_ = 0;
  std::vector<Record> records_;
  XXH3_state_t digest_;
  uint64_t entry_number_ = 1;
  uint64_t entry_start_ = 0;
  uint64_t entry_size_ = 0;
  uint64_t head_size_ = 0;
  std::string head_;
  int frame_window_log_;
  int level_;
};

void append_u64(FrameWriter& writer, uint64_t value) {
  unsigned char bytes[8];
  encode_u64_le(value, bytes);
  writer.append(bytes, sizeof bytes);
}

// Opens the directories that hold entries, component by component from the
// packed directory and never through a link, keeping the last one open:
// entries of one directory follow each other.
class ParentDirectories {
 public:
  ParentDirectories(int root, const std::string& root_path) : root_(root), root_path_(root_path) {}
  ParentDirectories(const ParentDirectories&) = delete;
  ParentDirectories& operator=(const ParentDirectories&) = delete;
  ~ParentDirectories() { close_current(); }

  // The descriptor of the directory that holds name; *leaf is set to its
  // last component.
  int open_parent(const std::string& name, std::string* leaf) {
    size_t slash = name.rfind('/');
    *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    if (parent.empty()) return root_;
    if (current_ >= 0 && parent == current_name_) return current_;
    close_current();
    int directory = root_;
    size_t start = 0;
    while (start < parent.size()) {
      size_t end = std::min(parent.find('/', start), parent.size());
      std::string component = parent.substr(start, end - start);
      int below = openat(directory, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int error_number = errno;
      if (directory != root_) close(directory);
      if (below < 0) {
        errno = error_number;
        fail_errno("couldn't read directory '" + join(root_path_, parent.substr(0, end)) + "'");
      }
      directory = below;
      start = end + 1;
    }
    current_ = directory;
    current_name_ = parent;
    return current_;
  }

 private:
  void close_current() {
    if (current_ >= 0) close(current_);
    current_ = -1;
  }

  int root_;
  const std::string& root_path_;
  int current_ = -1;
  std::string current_name_;
};

// Whether a link at name (relative to the packed directory) with this
// target names something outside the directory, read as a path alone.
bool leaves_directory(const std::string& name, const std::string& target) {
  long depth = static_cast<long>(std::count(name.begin(), name.end(), '/'));
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = std::min(target.find('/', start), target.size());
    std::string component = target.substr(start, end - start);
    if (component == "..") {
      if (depth == 0) return true;
      depth--;
    } else if (!component.empty() && component != ".") {
      depth++;
    }
    start = end + 1;
  }
  return false;
}

// A regular file's modification time, for the times table.
struct FileTime {
  std::string name;
  int64_t seconds;
  uint32_t nanoseconds;
};

// What the entries that a collection rewrites need while they are packed.
struct Rewriting {
  std::string output_path;  // the scratch copies go beside it
  std::string loader_name;
  std::vector<InterpreterField> fields;
};

void append_entry(FrameWriter& writer, ParentDirectories& parents, PackProgress& progress, const std::string& root,
                  const PackEntry& entry, uint64_t number, std::vector<FileTime>* times) {
  std::string path = entry.source.empty() ? join(root, entry.name) : entry.source;
  const std::string changed = "'" + path + "' changed while it was being packed";
  writer.begin_entry(number, entry.stream_size(), entry.is_link ? entry.stream_size() : entry.name.size() + 10);
  if (entry.is_table) {
    writer.append(entry.name.c_str(), entry.name.size() + 1);
    unsigned char flags = 0;
    writer.append(&flags, 1);
    append_u64(writer, entry.target.size());
    writer.append(entry.target.data(), entry.target.size());
    return;
  }
  std::string leaf;
  int parent = entry.source.empty() ? parents.open_parent(entry.name, &leaf) : AT_FDCWD;
  if (!entry.source.empty()) leaf = entry.source;
  writer.append(entry.name.c_str(), entry.name.size() + 1);
  if (entry.is_link && !entry.source.empty()) {
    unsigned char flags = entry_flag_symlink;
    writer.append(&flags, 1);
    writer.append(entry.target.c_str(), entry.target.size() + 1);
    return;
  }
  if (entry.is_link) {
    std::vector<char> target(entry_name_capacity + 1);
    ssize_t length = readlinkat(parent, leaf.c_str(), target.data(), target.size());
    if (length < 0) fail_errno("couldn't read link '" + path + "'");
    if (static_cast<size_t>(length) >= entry_name_capacity) {
      throw Failure("'" + path + "': link target of 1024 bytes or more; a payload carries at most 1023");
    }
    std::string text(target.data(), static_cast<size_t>(length));
    // The frames were cut by the sizes the walk found.
    if (text.size() != entry.size) throw Failure(changed);
    if (!text.empty() && text[0] == '/') {
      progress.warn("morvax: warning: link '" + path + "' -> '" + text + "' has an absolute target; packed as it is");
    } else if (leaves_directory(entry.name, text)) {
      progress.warn("morvax: warning: link '" + path + "' -> '" + text + "' leads outside '" + root +
                    "'; packed as it is");
    }
    unsigned char flags = entry_flag_symlink;
    writer.append(&flags, 1);
    writer.append(text.c_str(), text.size() + 1);
    return;
  }
  // O_NONBLOCK: a FIFO put there meanwhile must not hang the open.
  int file = openat(parent, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (file < 0) fail_errno("couldn't read '" + path + "'");
  std::unique_ptr<int, void (*)(int*)> closer(&file, [](int* fd) { close(*fd); });
  unsigned char flags = entry.executable ? entry_flag_executable : 0;
  writer.append(&flags, 1);
  read_unchanged_file(
      file, path,
      [&](uint64_t size) {
        if (size != entry.size) throw Failure(changed);
        append_u64(writer, size);
      },
      [&](const char* bytes, size_t count) {
        writer.append(bytes, count);
        writer.report_progress();
      });
  // The time the file had all along: read_unchanged_file refuses one that
  // changed.
  struct stat status;
  if (fstat(file, &status) != 0) fail_errno("couldn't read '" + path + "'");
  times->push_back(
      {entry.name, static_cast<int64_t>(status.st_mtim.tv_sec), static_cast<uint32_t>(status.st_mtim.tv_nsec)});
}

// The times table after the terminator (payload/format.h).
void append_times_table(FrameWriter& writer, const std::vector<FileTime>& times) {
  std::string records;
  for (const FileTime& time : times) {
    records.append(time.name).push_back('\0');
    unsigned char bytes[times_record_time_size];
    encode_u64_le(static_cast<uint64_t>(time.seconds), bytes);
    for (int i = 0; i < 4; i++) bytes[8 + i] = static_cast<unsigned char>(time.nanoseconds >> (8 * i));
    records.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  writer.append(times_table_marker, sizeof times_table_marker);
  append_u64(writer, records.size());
  writer.append(records.data(), records.size());
}

// The times table's size as append_times_table writes it.
uint64_t times_table_size(const std::vector<PackEntry>& entries) {
  uint64_t records = 0;
  for (const PackEntry& entry : entries) {
    if (!entry.is_link && !entry.is_table) records += entry.name.size() + 1 + times_record_time_size;
  }
  return sizeof times_table_marker + 8 + records;
}

// Where the stream is cut: into parts of equal cost, a part's cost being
// its bytes and, for every entry, what a launch's thread pays to make it on
// top of writing its bytes (frame_entry_cost), spread over the entry's own
// bytes. The last frame holds the terminator and the times table.
std::vector<uint64_t> frame_cuts(const PackOptions& options, const std::vector<PackEntry>& entries,
                                 uint64_t before_terminator) {
  std::vector<uint64_t> cuts;
  if (!options.frame_cuts.empty()) {
    for (uint64_t cut : options.frame_cuts) {
      if (cut == 0 || cut >= before_terminator || (!cuts.empty() && cut <= cuts.back())) {
        throw Failure("a frame cut at " + std::to_string(cut) + " is not inside the entries (1 to " +
                      std::to_string(before_terminator - 1) + ", ascending)");
      }
      cuts.push_back(cut);
    }
    return cuts;
  }
  uint64_t frames = static_cast<uint64_t>(options.frames);
  if (frames == 0) frames = (before_terminator + frame_auto_size - 1) / frame_auto_size;
  if (frames <= 1) return cuts;
  using Wide = unsigned __int128;
  const Wide total = before_terminator + static_cast<Wide>(frame_entry_cost) * entries.size();
  uint64_t next = 1;
  uint64_t offset = 0;
  Wide cost = 0;
  for (const PackEntry& entry : entries) {
    const uint64_t size = entry.stream_size();
    const Wide entry_total = static_cast<Wide>(size) + frame_entry_cost;
    for (; next < frames; next++) {
      const Wide target = total * next / frames;
      if (target >= cost + entry_total) break;
      uint64_t cut = offset + static_cast<uint64_t>((target - cost) * size / entry_total);
      // Never two cuts at one offset, and room left for the cuts to come:
      // as many frames as asked for, where the stream has a byte for each.
      const uint64_t lowest = cuts.empty() ? 1 : cuts.back() + 1;
      if (cut < lowest) cut = lowest;
      if (before_terminator >= frames && cut > before_terminator - frames + next) {
        cut = before_terminator - frames + next;
      }
      if (cut >= lowest && cut < before_terminator) cuts.push_back(cut);
    }
    offset += size;
    cost += entry_total;
  }
  return cuts;
}

// The one entry of a tree made of an installed program.
PackEntry program_entry(const std::string& program) {
  struct stat status;
  if (stat(program.c_str(), &status) != 0) fail_errno("couldn't read --program '" + program + "'");
  if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
    throw Failure("--program '" + program + "' is not an executable file");
  }
  std::error_code error;
  std::string real = std::filesystem::canonical(program, error).string();
  if (error) throw Failure("couldn't follow --program '" + program + "': " + error.message());
  PackEntry entry;
  entry.name = std::filesystem::path(program).filename().string();
  entry.source = real;
  entry.executable = true;
  entry.size = static_cast<uint64_t>(status.st_size);
  return entry;
}

// The collection's files joined to the entries, which stay in their order
// (the main program first, the rest by name) with the table last. Returns
// the loader's entry name.
std::string add_collection(const PackOptions& options, std::vector<PackEntry>& entries) {
  std::string tree_root;
  std::string main_name = entries.front().name;
  if (options.program.empty()) {
    std::error_code error;
    tree_root = std::filesystem::canonical(options.directory, error).string();
    if (error) throw Failure("couldn't follow '" + options.directory + "': " + error.message());
    if (entries.front().is_link) {
      std::string real = std::filesystem::canonical(join(options.directory, main_name), error).string();
      if (!error && real.size() > tree_root.size() && real.compare(0, tree_root.size(), tree_root) == 0) {
        main_name = real.substr(tree_root.size() + 1);
      }
    }
  }
  std::vector<TreeFile> files;
  for (const PackEntry& entry : entries) {
    if (entry.is_link) continue;
    files.push_back({entry.name, entry.source.empty() ? join(options.directory, entry.name) : entry.source});
  }
  Collection collection = collect_libraries(files, main_name, tree_root, options.collect);
  for (const auto& [name, rewrite] : collection.rewritten) {
    for (PackEntry& entry : entries) {
      if (entry.name == name && !entry.is_link) {
        entry.rewritten = true;
        entry.rewrite = rewrite;
      }
    }
  }
  for (const CollectedFile& file : collection.added) {
    check_name(file.name);
    PackEntry entry;
    entry.name = file.name;
    if (file.source.empty() && file.link_target.empty()) {
      entry.is_table = true;
    } else if (!file.link_target.empty()) {
      entry.is_link = true;
      entry.target = file.link_target;
      entry.source = "-";
      entry.size = file.link_target.size();
    } else {
      entry.source = file.source;
      entry.executable = file.executable;
      entry.rewritten = file.rewrite.set_run_path;
      entry.rewrite = file.rewrite;
      struct stat status;
      if (stat(file.source.c_str(), &status) == 0) entry.size = static_cast<uint64_t>(status.st_size);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin() + 1, entries.end(), [](const PackEntry& a, const PackEntry& b) {
    if (a.is_table != b.is_table) return b.is_table;
    return a.name < b.name;
  });
  return collection.loader_name;
}

// The collection's rewritten copies, made before the stream is cut (the
// frames are cut by the sizes of what goes into them), and the table of
// the interpreter fields they tell of. The copies last as long as the
// returned files.
std::vector<std::unique_ptr<TemporaryFile>> rewrite_collected(std::vector<PackEntry>& entries, Rewriting& rewriting,
                                                              const std::string& root) {
  std::vector<std::unique_ptr<TemporaryFile>> copies;
  PackEntry* table = nullptr;
  for (PackEntry& entry : entries) {
    if (entry.is_table) table = &entry;
    if (!entry.rewritten) continue;
    const std::string path = entry.source.empty() ? join(root, entry.name) : entry.source;
    auto copy = std::make_unique<TemporaryFile>(temporary_name_beside(rewriting.output_path, "morvax-rewrite"));
    struct stat original;
    if (stat(path.c_str(), &original) != 0) fail_errno("couldn't read '" + path + "'");
    auto [offset, size] = rewrite_object(path, copy->path(), entry.rewrite);
    if (entry.rewrite.interpreter) rewriting.fields.push_back({entry.name, offset, size});
    // The copy keeps the file's own time: the same tree gives the same block.
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    struct stat status;
    if (utimensat(AT_FDCWD, copy->path().c_str(), times, 0) != 0 || stat(copy->path().c_str(), &status) != 0) {
      fail_errno("couldn't read the rewritten copy of '" + path + "'");
    }
    entry.source = copy->path();
    entry.size = static_cast<uint64_t>(status.st_size);
    entry.rewritten = false;
    copies.push_back(std::move(copy));
  }
  if (table != nullptr) {
    table->target = interpreter_table(rewriting.loader_name, rewriting.fields);
    table->size = table->target.size();
  }
  return copies;
}

}  // namespace

void read_unchanged_file(int file, const std::string& path, const std::function<void(uint64_t size)>& begin,
                         const std::function<void(const char* bytes, size_t count)>& consume,
                         const std::function<void()>& between) {
  struct stat before;
  if (fstat(file, &before) != 0) fail_errno("couldn't read '" + path + "'");
  const std::string changed = "'" + path + "' changed while it was being packed";
  if (!S_ISREG(before.st_mode)) throw Failure(changed);
  uint64_t size = static_cast<uint64_t>(before.st_size);
  begin(size);
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  while (size > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size));
    ssize_t got = read(file, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("couldn't read '" + path + "'");
    if (got == 0) throw Failure(changed);
    consume(buffer.data(), static_cast<size_t>(got));
    size -= static_cast<uint64_t>(got);
  }
  if (between) between();
  struct stat after;
  if (fstat(file, &after) != 0) fail_errno("couldn't read '" + path + "'");
  if (after.st_size != before.st_size || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    throw Failure(changed);
  }
}

PackSummary pack_directory(const PackOptions& options) {
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    throw Failure("--level must be between 1 and " + std::to_string(ZSTD_maxCLevel()));
  }
  const std::string& shown_output = options.output_name.empty() ? options.output : options.output_name;
  PackProgress progress(options.show_progress);
  std::string output_path = resolve_output(options.output);
  // Told before the walk, which may take long.
  require_output_directory(output_path, shown_output);
  int root = -1;
  std::vector<PackEntry> entries;
  if (options.program.empty()) {
    root = open(options.directory.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (root < 0) fail_errno("couldn't read directory '" + options.directory + "'");
    entries = collect_entries(options, root);
  } else {
    entries.push_back(program_entry(options.program));
  }
  std::unique_ptr<int, void (*)(int*)> root_closer(&root, [](int* fd) {
    if (*fd >= 0) close(*fd);
  });
  Rewriting rewriting;
  rewriting.output_path = output_path;
  if (options.collect.enabled || !options.program.empty()) {
    rewriting.loader_name = add_collection(options, entries);
  }
  const std::vector<std::unique_ptr<TemporaryFile>> rewritten_copies =
      rewrite_collected(entries, rewriting, options.directory);

  TemporaryFile temporary(temporary_name_beside(output_path, "morvax-pack"));
  int output = open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (output < 0) fail_errno("couldn't write '" + shown_output + "'");
  std::unique_ptr<int, void (*)(int*)> closer(&output, [](int* fd) {
    if (*fd >= 0) close(*fd);
  });

  std::vector<uint64_t> entry_ends;
  uint64_t stream_size = 0;
  for (const PackEntry& entry : entries) entry_ends.push_back(stream_size += entry.stream_size());
  progress.start(std::move(entry_ends), stream_size + 1);

  write_all(output, payload_header, payload_header_size, shown_output);
  FrameWriter writer(output, shown_output, options, progress);
  ParentDirectories parents(root, options.directory);
  std::vector<FileTime> times;
  const std::vector<uint64_t> cuts = frame_cuts(options, entries, stream_size);
  // auto's one frame records its size; --frames 1 writes the frame as it
  // always was.
  writer.cut_at(cuts, stream_size + 1 + (options.times ? times_table_size(entries) : 0), options.frames == 0);
  for (size_t i = 0; i < entries.size(); i++) {
    append_entry(writer, parents, progress, options.directory, entries[i], i + 1, &times);
    writer.report_progress();
  }
  writer.begin_entry(entries.size() + 1, 1, 1);
  writer.append("", 1);  // the terminator: an empty name
  if (options.times) append_times_table(writer, times);
  writer.finish();
  // How the block was made, for list, where a launcher never reads; the
  // frames' index, when there is one, last, where a launch finds it.
  const std::string record = pack_record_frame(options.level);
  write_all(output, record.data(), record.size(), shown_output);
  const std::string index = writer.index_frame();
  write_all(output, index.data(), index.size(), shown_output);

  unsigned char trailer[payload_trailer_size];
  uint64_t in_front = payload_header_size + writer.frame_length() + record.size() + index.size();
  encode_u64_le(in_front, trailer);
  write_all(output, trailer, sizeof trailer, shown_output);
  int fd = output;
  output = -1;
  if (close(fd) != 0) fail_errno("couldn't write '" + shown_output + "'");
  temporary.commit(output_path, shown_output);
  PackSummary summary = progress.finish(writer.stream_length(), writer.frame_length());
  summary.frames = std::max<size_t>(writer.frame_lengths().size(), 1);
  summary.index_size = index.size();
  return summary;
}
