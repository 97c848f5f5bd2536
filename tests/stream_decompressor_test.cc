// The streaming decoder against decompress() on the same bodies, fed in
// pieces cut at every point and in a few other patterns.

#include "format/stream_decompressor.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "format/decompress.h"
#include "memory/memory_budget.h"
#include "zstd_samples.h"

namespace ad {
namespace {

using testing::compress;
using testing::compress_streaming;
using testing::filing_text;
using testing::le32;
using testing::legacy_v07_frame;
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
struct Outcome {
  std::string bytes;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << "error: " << o.error;
  return os << "ok: " << o.bytes.size() << " bytes";
}

Outcome whole(const std::string& input) {
  DecoderContexts decoders;
  Charge unbounded;
  Result<Buffer> got = decompress(Buffer(input), unbounded, decoders);
  if (!got) return {"", got.error().joined()};
  return {std::string(got->view()), ""};
}

// `input` fed in pieces that end at `cuts` (ascending, inside the input).
Outcome streamed(const std::string& input, const std::vector<size_t>& cuts,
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

// Ways to cut `n` bytes: at every single point (every `stride`-th one), into
// single bytes, and into runs of random length from a fixed seed.
std::vector<std::vector<size_t>> cut_patterns(size_t n, size_t stride = 1) {
  std::vector<std::vector<size_t>> patterns;
  for (size_t k = 0; k <= n; k += stride) patterns.push_back({k});
  std::vector<size_t> bytes;
  for (size_t k = 1; k < n; ++k) bytes.push_back(k);
  patterns.push_back(bytes);
  for (size_t most : {7, 300, 20'000}) {
    std::mt19937 random(static_cast<uint32_t>(most));
    std::vector<size_t> cuts;
    for (size_t k = 1 + random() % most; k < n; k += 1 + random() % most) {
      cuts.push_back(k);
    }
    patterns.push_back(cuts);
  }
  return patterns;
}

struct Case {
  const char* label;
  std::string input;
};

void expect_same_as_whole(const std::vector<Case>& cases, size_t stride) {
  // Shared, as in a run: what one decoding leaves must not reach the next.
  DecoderContexts decoders;
  for (const Case& c : cases) {
    const Outcome expected = whole(c.input);
    for (const auto& cuts : cut_patterns(c.input.size(), stride)) {
      const Outcome got = streamed(c.input, cuts, decoders);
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

}  // namespace
}  // namespace ad
