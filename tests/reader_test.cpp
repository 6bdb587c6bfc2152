// The payload stream reader driven directly over frames made in the test:
// requests that straddle window refills, that end exactly at the window's
// end, and a decoder that holds output back after the input is used up.
#include "payload/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "payload/format.h"
#include "tests/support/launcher_harness.h"

namespace {

// Bytes of address space the process has mapped, from /proc/self/maps
// (adjacent mappings may merge, so their number would not tell).
uint64_t mapped_bytes() {
  std::ifstream maps("/proc/self/maps");
  uint64_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    size_t dash = line.find('-');
    size_t space = line.find(' ');
    uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    total += std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16) - start;
  }
  return total;
}

std::string patterned(size_t length) {
  std::string text(length, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < length; i++) {
    state = state * 1103515245 + 12345;
    // Compressible but not trivially so: a small alphabet with runs.
    text[i] = static_cast<char>('a' + ((state >> 16) % 7));
  }
  return text;
}

class ReaderTest : public ::testing::Test {
 protected:
  void open(const std::string& content, bool with_trailer = true) {
    frame_ = harness::compress_frame(content);
    trailed_ = frame_ + (with_trailer ? harness::u64_le(3 + frame_.size()) : "");
    start_payload_reader();
    set_payload_input(trailed_.data(), trailed_.size(), false);
  }
  void TearDown() override { stop_payload_reader(); }

  std::string read(size_t count) {
    std::string bytes(count, '\0');
    read_payload_bytes(bytes.data(), count);
    return bytes;
  }

  std::string frame_;
  std::string trailed_;
};

TEST_F(ReaderTest, RequestsOfEverySizeReturnTheStreamInOrder) {
  const std::string content = patterned(4 * output_window_size + 1234);
  open(content);
  // Sizes chosen to land short of, exactly on and across window ends, and
  // one request spanning more than a whole window.
  const std::vector<size_t> requests = {1, 100, output_window_size - 101, 50, 300000, 7, copy_chunk_size};
  std::string seen;
  for (size_t request : requests) seen += read(request);
  seen += read(content.size() - seen.size());
  EXPECT_EQ(seen, content);
}

TEST_F(ReaderTest, ARequestPartlyFromTheOldWindowIsServedAfterARefill) {
  const std::string content = patterned(2 * output_window_size);
  open(content);
  std::string first = read(output_window_size - 10);
  ASSERT_EQ(output_window.size - output_window.pos, 10u);
  std::string second = read(30);  // 10 old bytes, then 20 after the refill
  EXPECT_EQ(first + second, content.substr(0, output_window_size + 20));
}

TEST_F(ReaderTest, ARequestTakingExactlyWhatIsLeftMakesNoDecoderCall) {
  const std::string content = patterned(2 * output_window_size + 99);
  open(content);
  (void)read(5);
  size_t filled = output_window.size;
  size_t consumed = payload_input.pos;
  (void)read(filled - 5);
  EXPECT_EQ(output_window.pos, output_window.size);
  EXPECT_EQ(payload_input.pos, consumed) << "no decoder call for bytes already in the window";
  EXPECT_EQ(output_window.size, filled);
  std::string next = read(1);  // this one refills
  EXPECT_EQ(next, content.substr(filled, 1));
}

TEST_F(ReaderTest, AWindowFilledWithTheInputUsedUpIsFollowedByAnotherDecoderCall) {
  // A run of two whole windows compresses to a few bytes. Without the
  // trailer behind it, the decoder's second call fills the window and uses
  // up the input at once; the reader must not take that for the end of the
  // data: a request that finds the window empty calls the decoder again.
  // (This libzstd keeps the last input byte back while it still holds
  // output, so a window full of held-back output appears only as here.)
  const std::string content(2 * output_window_size, 'z');
  open(content, false);
  std::string seen;
  bool filled_with_input_used_up = false;
  while (seen.size() < content.size()) {
    unsigned char byte;
    read_payload_byte(&byte);
    seen += static_cast<char>(byte);
    if (decoder_filled_window && payload_input.pos == payload_input.size) filled_with_input_used_up = true;
  }
  EXPECT_TRUE(filled_with_input_used_up);
  EXPECT_EQ(seen, content);
  // The frame is complete: the further call the reader makes delivers
  // nothing, and only then is the request refused.
  EXPECT_EXIT(
      {
        // The message goes to standard output; the matcher reads standard
        // error.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        read(1);
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\n$");
}

// A request of a window or more that finds the window used up is decoded
// straight into the caller's buffer (the writer's slots): the stream, its
// offsets and the end of the data come out as through the window, for
// varied bytes and for a run whose few input bytes the decoder spreads
// over many calls, and when such requests follow each other.
TEST_F(ReaderTest, RequestsDecodedStraightIntoTheBufferKeepTheStreamAndItsOffsets) {
  struct Case {
    const char* what;
    std::string content;
    bool with_trailer;
  };
  const Case cases[] = {
      {"varied bytes", patterned(5 * output_window_size + 777), true},
      {"a run that compresses to a few bytes, no trailer", std::string(5 * output_window_size, 'z'), false},
  };
  // Across a window end into a direct request, direct requests back to
  // back, a short one between, and the rest at once.
  const std::vector<size_t> requests = {output_window_size - 3, output_window_size + 10, output_window_size,
                                        output_window_size, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_payload_reader();
    open(c.content, c.with_trailer);
    std::string seen;
    for (size_t request : requests) {
      seen += read(request);
      EXPECT_EQ(payload_stream_offset(), seen.size());
    }
    seen += read(c.content.size() - seen.size());
    EXPECT_EQ(payload_stream_offset(), c.content.size());
    EXPECT_EQ(seen, c.content);
    EXPECT_TRUE(payload_stream_at_end());
  }
}

// The launcher sets its input first, and the reader then keeps the
// decoder's history in its own mapping beside the window: the stream must
// come out the same, and every mapping must go at the stop, in either order.
TEST(ReaderMappingTest, TheInputSetBeforeOrAfterTheStartGivesTheSameStreamAndLeavesNoMapping) {
  const std::string content = patterned(3 * output_window_size + 4321);
  const std::string frame = harness::compress_frame(content);
  for (bool input_first : {true, false}) {
    SCOPED_TRACE(input_first ? "input set first" : "reader started first");
    std::string seen(content.size(), '\0');
    uint64_t before = mapped_bytes();
    if (input_first) set_payload_input(frame.data(), frame.size(), false);
    start_payload_reader();
    if (!input_first) set_payload_input(frame.data(), frame.size(), false);
    read_payload_bytes(seen.data(), 1000);
    read_payload_bytes(seen.data() + 1000, seen.size() - 1000);
    stop_payload_reader();
    EXPECT_EQ(mapped_bytes(), before);
    EXPECT_EQ(seen, content);
  }
}

}  // namespace
