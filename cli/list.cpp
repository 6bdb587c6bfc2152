#include "cli/list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <zstd.h>

#include "cli/common.h"
#include "payload/format.h"

namespace {

// Pulls the entry stream out of the block file a piece at a time.
class StreamReader {
 public:
  explicit StreamReader(const std::string& path) : path_(path), input_(ZSTD_DStreamInSize()), output_(ZSTD_DStreamOutSize()) {
    file_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_ < 0) fail_errno("couldn't read payload '" + path + "'");
    char header[payload_header_size];
    if (read_raw(header, sizeof header) != sizeof header || memcmp(header, payload_header, sizeof header) != 0) {
      throw Failure("'" + path + "' is not a payload block: it does not begin with \"VOQ\"");
    }
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) throw Failure("couldn't allocate the decompressor");
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    ZSTD_freeDCtx(context_);
    close(file_);
  }

  unsigned char byte() {
    unsigned char value;
    bytes(&value, 1);
    return value;
  }

  void bytes(void* destination, size_t count) {
    char* cursor = static_cast<char*>(destination);
    while (count > 0) {
      if (out_position_ == out_length_) refill();
      size_t take = std::min(count, out_length_ - out_position_);
      if (cursor != nullptr) {
        memcpy(cursor, output_.data() + out_position_, take);
        cursor += take;
      }
      out_position_ += take;
      count -= take;
    }
  }

  void skip(uint64_t count) {
    while (count > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(count, output_.size()));
      bytes(nullptr, take);
      count -= take;
    }
  }

  std::string text() {
    std::string value;
    for (unsigned char c; (c = byte()) != 0;) value += static_cast<char>(c);
    return value;
  }

 private:
  size_t read_raw(void* destination, size_t count) {
    ssize_t got;
    do {
      got = read(file_, destination, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail_errno("couldn't read payload '" + path_ + "'");
    return static_cast<size_t>(got);
  }

  void refill() {
    for (;;) {
      if (in_.pos == in_.size && !held_back_) {
        size_t got = read_raw(input_.data(), input_.size());
        if (got == 0) throw Failure("'" + path_ + "': the entry stream ends before its terminator");
        in_ = {input_.data(), got, 0};
      }
      ZSTD_outBuffer out = {output_.data(), output_.size(), 0};
      size_t result = ZSTD_decompressStream(context_, &out, &in_);
      if (ZSTD_isError(result)) {
        throw Failure("'" + path_ + "': couldn't decode the payload: " + ZSTD_getErrorName(result));
      }
      held_back_ = out.pos == out.size;
      out_length_ = out.pos;
      out_position_ = 0;
      if (out_length_ > 0) return;
    }
  }

  std::string path_;
  int file_ = -1;
  ZSTD_DCtx* context_ = nullptr;
  std::vector<char> input_;
  std::vector<char> output_;
  ZSTD_inBuffer in_ = {nullptr, 0, 0};
  size_t out_length_ = 0;
  size_t out_position_ = 0;
  bool held_back_ = false;
};

}  // namespace

bool list_payload(const std::string& path, bool json) {
  (void)json;
  StreamReader reader(path);
  for (;;) {
    std::string name = reader.text();
    if (name.empty()) break;
    unsigned char flags = reader.byte();
    if (flags & entry_flag_symlink) {
      std::string target = reader.text();
      printf("link %12s %s -> %s\n", "-", name.c_str(), target.c_str());
      continue;
    }
    unsigned char size_bytes[8];
    reader.bytes(size_bytes, sizeof size_bytes);
    uint64_t size = decode_u64_le(size_bytes);
    reader.skip(size);
    printf("%s %12llu %s\n", (flags & entry_flag_executable) ? "exec" : "file",
           static_cast<unsigned long long>(size), name.c_str());
  }
  return true;
}
