// The streaming decoder against decompress() on the same bodies, fed in
// pieces cut at every point and in a few other patterns.

#include "format/stream_decompressor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "format/decompress.h"
#include "memory/memory_budget.h"
#include "test_util.h"
#include "zstd_samples.h"

namespace ad {
namespace {

using testing::checksum_of;
using testing::compress;
using testing::compress_streaming;
using testing::empty_compressed_block;
using testing::filing_text;
using testing::frame_header;
using testing::le32;
using testing::legacy_v07_frame;
using testing::legacy_v07_frame_with_empty_block;
using testing::raw_block;
using testing::run_block;
using testing::skippable;
using testing::with_recorded_size;

class StringSink : public ByteSink {
 public:
  Status write(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    bytes_.append(bytes);
    return {};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The bytes of a success, or the error of a failure.
struct Decoded {
  std::string bytes;
  std::string error;
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& o) {
  if (!o.error.empty()) return os << "error: " << o.error;
  return os << "ok: " << o.bytes.size() << " bytes";
}

Decoded whole(const std::string& input) {
  DecoderContexts decoders;
  Charge unbounded;
  Result<Buffer> got = decompress(Buffer(input), unbounded, decoders);
  if (!got) return {"", got.error().joined()};
  return {std::string(got->view()), ""};
}

// `input` fed in pieces that end at `cuts` (ascending, inside the input).
Decoded streamed(const std::string& input, const std::vector<size_t>& cuts,
                 DecoderContexts& decoders, uint64_t limit = UINT64_MAX) {
  StreamDecompressor decoder(decoders, Charge(), limit);
  StringSink sink;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    const std::string_view piece = std::string_view(input).substr(at, end - at);
    Result<size_t> taken = decoder.feed(piece, sink);
    if (!taken) return {"", taken.error().joined()};
    EXPECT_EQ(*taken, piece.size()) << "an unbounded decoder never waits";
    at = end;
  }
  if (Status s = decoder.finish(sink); !s.ok()) return {"", s.error().joined()};
  EXPECT_EQ(decoder.decoded(), sink.bytes().size());
  return {sink.bytes(), ""};
}

struct Sample {
  const char* label;
  std::string input;
};

void expect_same_as_whole(const std::vector<Sample>& cases, size_t stride) {
  // Shared, as in a run: what one decoding leaves must not reach the next.
  DecoderContexts decoders;
  for (const Sample& c : cases) {
    const Decoded expected = whole(c.input);
    for (const auto& cuts : testing::cut_patterns(c.input.size(), stride)) {
      const Decoded got = streamed(c.input, cuts, decoders);
      ASSERT_EQ(got, expected)
          << c.label << ", " << cuts.size() << " cuts, first at "
          << (cuts.empty() ? 0 : cuts[0]);
    }
  }
}

TEST(StreamDecompressorTest, DecodesAsTheWholeBufferDoes) {
  const std::string a = filing_text(3'000);
  const std::string b = "second frame\n";
  const std::string frame = compress(a);
  std::string bad_checksum = compress("checksummed text", true);
  bad_checksum.back() ^= 1;
  std::string bad_block = compress(filing_text(2'000));
  bad_block[bad_block.size() / 2] ^= 0x55;
  const std::string legacy = legacy_v07_frame("legacy text\n");
  expect_same_as_whole(
      {
          {"sized frame", frame},
          {"unsized frame", compress_streaming(a)},
          {"empty content", compress("")},
          {"checksummed", compress(b, true)},
          {"frames of every kind in a row",
           skippable("x") + compress_streaming(b) + legacy + skippable("") +
               frame + legacy_v07_frame("") + compress("") +
               legacy_v07_frame("old\n", 10'000'000)},
          {"empty legacy frame", legacy_v07_frame("")},
          {"only skippable", skippable("meta") + skippable("")},
          {"empty", ""},
          {"magic only", le32(0xFD2FB528)},
          {"cut mid-frame", frame.substr(0, frame.size() - 1)},
          {"cut in header", frame.substr(0, 6)},
          {"second frame cut short", frame + frame.substr(0, 100)},
          {"skippable frame cut short", skippable("abcdef").substr(0, 9)},
          {"legacy frame cut short", legacy.substr(0, legacy.size() - 2)},
          {"legacy magic cut short", b + legacy.substr(0, 3)},
          {"trailing start of a magic", frame + "\x28\xB5"},
          {"trailing short garbage", frame + "xy"},
          {"trailing garbage", frame + "garbage!"},
          {"not zstd", "<SEC-DOCUMENT>plain text"},
          {"legacy v0.4", le32(0xFD2FB524) + std::string(20, '\0')},
          {"bad checksum", bad_checksum},
          {"corrupt block", bad_block},
          {"records 6477 bytes, holds none",
           std::string("\x28\xb5\x2f\xfd\x50\x2a\x4d\x18\x01\x00\x00", 11)},
          {"records fewer bytes than it holds",
           with_recorded_size("hello hello hello, filings", 10)},
          {"records more bytes than it holds",
           with_recorded_size("hello hello hello, filings", 200)},
          {"second frame records the wrong size",
           frame + with_recorded_size("hello hello hello, filings", 10)},
      },
      1);
}

// Frames built by hand around empty parts, where libzstd's streaming decoder
// fed part by part and its one-shot decoder (which decompress() uses for a
// frame that records its size) part ways: empty raw blocks and runs, an
// empty last block, frames that record no content, with and without a
// checksum, skippable frames of size 0, an empty compressed block, a window
// too large to stream, legacy frames that end early. Each is fed in pieces
// of every size from 1 to its length, so that blocks end at a piece's end
// and inside one, and cut once at every point. The verdicts are pinned too.
TEST(StreamDecompressorTest, FramesOfEmptyPartsDecodeAsTheWholeBufferDoes) {
  const std::string corrupt = "Data corruption detected";
  const std::string empty_frame = frame_header(0) + raw_block("", true);
  struct Case {
    const char* label;
    std::string input;
    Decoded whole;
  };
  const Case cases[] = {
      {"records 0 bytes: empty raw blocks, an empty run, a checksum (found "
       "by fuzzing)",
       testing::empty_parts_frame(),
       {}},
      {"records 0 bytes: an empty last block", empty_frame, {}},
      {"records 0 bytes: an empty last block, a checksum",
       frame_header(0, {}, true) + raw_block("", true) + checksum_of(""),
       {}},
      {"records 0 bytes: an empty last run",
       frame_header(0) + run_block('z', 0, true),
       {}},
      {"records 0 bytes: empty runs between empty raw blocks, a checksum",
       frame_header(0, {}, true) + run_block('z', 0) + raw_block("") +
           run_block('z', 0) + run_block('y', 0) + raw_block("", true) +
           checksum_of(""),
       {}},
      {"records 0 bytes behind a window descriptor: an empty run",
       frame_header(0, 0) + run_block('z', 0) + raw_block("", true),
       {}},
      {"records 0 bytes, cut short after an empty run's header",
       frame_header(0) + run_block('z', 0).substr(0, 3),
       {"", corrupt}},
      {"records 0 bytes, cut short after an empty run",
       frame_header(0) + run_block('z', 0),
       {"", corrupt}},
      {"records 0 bytes, cut short in the checksum after an empty run",
       frame_header(0, {}, true) + run_block('z', 0, true) +
           checksum_of("").substr(0, 2),
       {"", corrupt}},
      {"an empty run's frame, then one cut short",
       testing::empty_parts_frame() + frame_header(0).substr(0, 5),
       {"", "incomplete frame"}},
      {"records 3 bytes: empty parts around them",
       frame_header(3, {}, true) + run_block('z', 0) + raw_block("abc") +
           raw_block("") + run_block('z', 0, true) + checksum_of("abc"),
       {"abc", ""}},
      {"records 0 bytes: a run of one byte",
       frame_header(0) + run_block('z', 1, true),
       {"", "Destination buffer is too small"}},
      {"records no size: empty parts around others",
       frame_header({}, 0) + raw_block("") + run_block('z', 0) +
           raw_block("abc") + run_block('q', 2) + raw_block("", true),
       {"abcqq", ""}},
      {"records no size: an empty last run, a checksum",
       frame_header({}, 0, true) + run_block('z', 0, true) + checksum_of(""),
       {}},
      {"skippable frames of size 0 around empty frames",
       skippable("") + empty_frame + skippable("") + skippable("") +
           empty_frame + compress("") + skippable(""),
       {}},
      {"only a skippable frame of size 0", skippable(""), {}},
      {"an empty compressed block, records no size",
       frame_header({}, 0) + raw_block("abc") + empty_compressed_block() +
           raw_block("", true),
       {"", corrupt}},
      {"an empty compressed block, records its size",
       frame_header(3) + raw_block("abc") + empty_compressed_block(true),
       {"", corrupt}},
      {"a window over 2 GiB, records 6477 bytes, holds none (found by "
       "fuzzing)",
       testing::wide_window_frame(),
       {"", corrupt}},
      {"a window over 2 GiB, holds what it records",
       frame_header(5, 0xAA) + raw_block("hello", true),
       {"hello", ""}},
      {"a legacy frame with an empty raw block",
       legacy_v07_frame_with_empty_block("text", false),
       {"", corrupt}},
      {"a legacy frame with an empty compressed block",
       legacy_v07_frame_with_empty_block("text", true),
       {"", corrupt}},
      {"empty legacy frames, then one that ends early (found by fuzzing)",
       testing::legacy_frames_ending_early(),
       {"", corrupt}},
  };
  DecoderContexts decoders;
  for (const Case& c : cases) {
    const Decoded expected = whole(c.input);
    ASSERT_EQ(expected, c.whole) << c.label;
    std::vector<std::vector<size_t>> patterns =
        testing::cut_patterns(c.input.size(), 1);
    for (size_t piece = 2; piece < c.input.size(); ++piece) {
      std::vector<size_t>& cuts = patterns.emplace_back();
      for (size_t at = piece; at < c.input.size(); at += piece) {
        cuts.push_back(at);
      }
    }
    for (const auto& cuts : patterns) {
      const Decoded got = streamed(c.input, cuts, decoders);
      // A run that outgrows a frame recording no content: libzstd's
      // streaming decoder names it at the run's header.
      const bool excess = expected.error == "Destination buffer is too small" &&
                          got.error == corrupt;
      if (!excess) {
        ASSERT_EQ(got, expected)
            << c.label << ", " << cuts.size() << " cuts, first at "
            << (cuts.empty() ? 0 : cuts[0]);
      }
    }
  }
}

// libzstd keeps a context's buffers from frame to frame and decodes a block
// into the room they leave; a frame that records its size fails as in
// decompress()'s buffer of that size, whatever the context decoded before.
TEST(StreamDecompressorTest, VerdictsDoNotDependOnTheContextsPast) {
  // Records 9 bytes; its last block holds 4 literals after 6 bytes and no
  // sequences section: too large for the 9 bytes first. Found by fuzzing,
  // after a frame with a large window.
  const std::string excess(
      "\x28\xb5\x2f\xfd\x84\x90\x09\x00\x00\x00"
      "\x2c\x00\x00\x18hey\x00\x2c\x00\x00\x18hey\x00"
      "\x2d\x00\x00\x20\x00"
      "ey\x00\x85\x4d\xb4\x87",
      38);
  const Decoded expected{"", "Destination buffer is too small"};
  ASSERT_EQ(whole(excess), expected);
  DecoderContexts decoders;
  EXPECT_EQ(streamed(excess, {}, decoders), expected) << "a new context";
  const std::string wide = compress_streaming(filing_text(1'000'000));
  ASSERT_EQ(streamed(wide, {}, decoders).bytes.size(), 1'000'000u);
  EXPECT_EQ(decoders.idle(), 1u);
  EXPECT_EQ(streamed(excess, {}, decoders), expected)
      << "a context that decoded a large window";
}

// Frames of many blocks, and output far larger than the decoder's buffer:
// a sample of the cut points, every byte and random runs.
TEST(StreamDecompressorTest, DecodesLargeFramesAsTheWholeBufferDoes) {
  const std::string text = filing_text(700'000);
  const std::string sized = compress(text);
  std::string corrupt = sized;
  corrupt[corrupt.size() * 3 / 4] ^= 0x55;
  expect_same_as_whole(
      {
          {"sized", sized},
          {"unsized, then sized", compress_streaming(text) + sized},
          {"highly compressible",
           compress_streaming(std::string(3 << 20, 'z'))},
          {"corrupt late", corrupt},
          {"cut late", sized.substr(0, sized.size() - 1000)},
      },
      4099);
}

// A bomb stops at the limit: the sink never gets more than the limit, and
// the error is the budget's, as decompress() gives it under that budget (with
// the same count when the frame records its size).
TEST(StreamDecompressorTest, StopsOutputAtTheLimit) {
  constexpr uint64_t kLimit = 1'000'000;
  const std::string zeros(50'000'000, '\0');
  struct Case {
    const char* label;
    std::string input;
    bool same_count;
  };
  const Case cases[] = {
      {"records its size", compress(zeros), true},
      {"records no size", compress_streaming(zeros), false},
      {"second frame passes the limit",
       compress(std::string(600'000, 'a')) +
           compress(std::string(600'000, 'b')),
       true},
  };
  DecoderContexts decoders;
  for (const Case& c : cases) {
    MemoryBudget budget(kLimit);
    Charge allowance = std::move(*budget.try_take(0));
    Result<Buffer> whole = decompress(Buffer(c.input), allowance, decoders);
    ASSERT_FALSE(whole.ok()) << c.label;

    StreamDecompressor decoder(decoders, Charge(), kLimit);
    StringSink sink;
    Result<size_t> taken = decoder.feed(c.input, sink);
    Status status = taken.ok() ? decoder.finish(sink) : taken.error();
    ASSERT_FALSE(status.ok()) << c.label;
    const std::string& message = status.error().message();
    EXPECT_TRUE(
        message.ends_with(" bytes exceed the memory budget of 1000000 bytes "
                          "(VELMARIK_MEMORY_BUDGET)"))
        << c.label << ": " << message;
    EXPECT_GT(std::stoull(message), kLimit) << c.label;
    if (c.same_count) {
      EXPECT_EQ(message, whole.error().message()) << c.label;
    }
    EXPECT_LE(sink.bytes().size(), kLimit) << c.label;
    EXPECT_EQ(decoder.finish(sink).error(), status.error())
        << c.label << ": a failure is final";
  }
}

// Stops at the sink's error, and says it again after.
TEST(StreamDecompressorTest, StopsAtTheSinksError) {
  class FailingSink : public ByteSink {
   public:
    Status write(std::string_view) override {
      ++writes;
      return Error("disk full");
    }
    int writes = 0;
  };
  DecoderContexts decoders;
  StreamDecompressor decoder(decoders, Charge(), UINT64_MAX);
  FailingSink sink;
  const std::string input = compress(filing_text(1'000'000));
  Result<size_t> taken = decoder.feed(input, sink);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "disk full");
  EXPECT_FALSE(decoder.finish(sink).ok());
  EXPECT_EQ(sink.writes, 1);
}

// `text` as one frame whose window is 2^`window_log` bytes.
std::string with_window(const std::string& text, int window_log, bool sized) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, sized ? 1 : 0);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(
      ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size()));
  ZSTD_freeCCtx(cctx);
  return out;
}

// The budget sees what the decoder holds: its window from the frame's header
// on, before the window is made; and a window that can never fit fails
// before it is made.
TEST(StreamDecompressorTest, ChargesTheWindowItHolds) {
  const std::string text = filing_text(12'000'000);
  const std::string big_window = with_window(text, 23, false);
  DecoderContexts decoders;

  // Records what the budget holds at each write.
  class BudgetWatch : public ByteSink {
   public:
    explicit BudgetWatch(const MemoryBudget& budget) : budget_(budget) {}
    Status write(std::string_view) override {
      lowest = std::min(lowest, budget_.used());
      highest = std::max(highest, budget_.used());
      return {};
    }
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;

   private:
    const MemoryBudget& budget_;
  };

  MemoryBudget budget(64 << 20);
  {
    StreamDecompressor decoder(decoders, std::move(*budget.try_take(0)),
                               UINT64_MAX);
    BudgetWatch watch(budget);
    ASSERT_TRUE(decoder.feed(big_window, watch).ok());
    ASSERT_TRUE(decoder.finish(watch).ok());
    EXPECT_GE(watch.lowest, uint64_t{8} << 20) << "the 8 MiB window";
    EXPECT_LE(watch.highest, uint64_t{9} << 20) << "and about nothing more";
  }
  EXPECT_EQ(budget.used(), 0u);

  MemoryBudget small(4 << 20);
  StreamDecompressor decoder(decoders, std::move(*small.try_take(0)),
                             UINT64_MAX);
  StringSink sink;
  Result<size_t> taken = decoder.feed(big_window, sink);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(
      taken.error().message().find("exceed the memory budget of 4194304 bytes"),
      std::string::npos)
      << taken.error().joined();
  EXPECT_TRUE(sink.bytes().empty());
}

// Without room now, the decoder hands input back and says how much it
// wants; with that room added it goes on where it stopped.
TEST(StreamDecompressorTest, WaitsForRoom) {
  const std::string text = filing_text(3'000'000);
  const std::string input = with_window(text, 22, true);
  MemoryBudget budget(16 << 20);
  Charge other = std::move(*budget.try_take(14 << 20));
  DecoderContexts decoders;
  StreamDecompressor decoder(decoders, std::move(*budget.try_take(0)),
                             UINT64_MAX);
  StringSink sink;
  std::string_view rest = input;
  Result<size_t> taken = decoder.feed(rest, sink);
  ASSERT_TRUE(taken.ok()) << taken.error().joined();
  ASSERT_LT(*taken, rest.size());
  EXPECT_TRUE(sink.bytes().empty());
  const uint64_t wanted = decoder.memory().wanted();
  EXPECT_GT(wanted, text.size()) << "a window as large as the content";
  rest.remove_prefix(*taken);

  other = Charge();
  decoder.add_memory(
      std::move(*budget.try_take(wanted - decoder.memory().bytes())));
  taken = decoder.feed(rest, sink);
  ASSERT_TRUE(taken.ok()) << taken.error().joined();
  EXPECT_EQ(*taken, rest.size());
  ASSERT_TRUE(decoder.finish(sink).ok());
  EXPECT_TRUE(sink.bytes() == text);
}

}  // namespace
}  // namespace ad
