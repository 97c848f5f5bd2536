/*
 * Feeds zstd input built in memory to decompress and decompressed_size, and checks the output, the
 * error names, the memory accounting and the reuse of decoder contexts. Each decoding borrows a
 * context from a DecoderContexts and accounts for its output through a Charge. A default Charge
 * sets no limit in these tests, while one taken from a MemoryBudget ties the output to that
 * budget. On success the reservation passes to the returned Buffer.
 */
#include "format/decompress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

TEST(DecompressTest, DecodesFramesInARow) {
  // Shared by all rows, so each decoding after the first can also meet a context that has been
  // used.
  DecoderContexts decoders;
  const std::string a = filing_text(300'000);
  const std::string b = "second frame\n";
  const std::string big = filing_text(3'000'000);
  // Compresses to a few kilobytes, far below the size its header claims:
  // the output must grow past the first allocation.
  const std::string zeros(24'000'000, '\0');
  struct Case {
    const char* label;
    std::string input;
    std::string output;
  };
  // Output is the content of all frames joined in order; skippable frames add nothing. Input made
  // only of skippable frames succeeds with empty output, unlike input of no bytes at all, which is
  // an error.
  const Case cases[] = {
      {"one frame", compress(a), a},
      {"empty content", compress(""), ""},
      {"two frames", compress(a) + compress(b), a + b},
      {"checksummed", compress(b, true), b},
      {"no content size", compress_streaming(big), big},
      {"mixed content sizes", compress_streaming(b) + compress(a), b + a},
      {"highly compressible", compress_streaming(zeros), zeros},
      {"highly compressible, sized", compress(zeros), zeros},
      {"skippable frames",
       skippable("x") + compress(a) + skippable("") + compress(b) +
           skippable("yz"),
       a + b},
      {"only skippable", skippable("meta"), ""},
      {"legacy v0.7", legacy_v07_frame("legacy text\n"), "legacy text\n"},
      {"legacy then current", legacy_v07_frame("old\n") + compress(b),
       "old\n" + b},
  };
  for (const auto& c : cases) {
    Charge unbounded;
    Result<Buffer> got = decompress(Buffer(c.input), unbounded, decoders);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().joined();
    EXPECT_EQ(got->size(), c.output.size()) << c.label;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(got->view() == c.output) << c.label;
  }
}

TEST(DecompressTest, DecompressedSizeIsKnownWhenEveryFrameRecordsIt) {
  const std::string a = filing_text(300'000);
  struct Case {
    const char* label;
    std::string input;
    std::optional<uint64_t> size;
  };
  // An empty optional means the size is unknown, which is different from 0. One frame without a
  // recorded size makes the whole total unknown. In the second row the skippable frame adds 0 and
  // "b" adds 1, hence a.size() + 1.
  const Case cases[] = {
      {"empty", "", 0},
      {"frames in a row", compress(a) + skippable("x") + compress("b"),
       a.size() + 1},
      {"one size unrecorded", compress(a) + compress_streaming("b"), {}},
      {"legacy", legacy_v07_frame("old\n"), {}},
      {"cut short", compress(a).substr(0, 100), {}},
      {"not zstd", "plain text", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decompressed_size(c.input), c.size) << c.label;
  }
}

TEST(DecompressTest, ReportsFailuresByLibraryName) {
  DecoderContexts decoders;
  const std::string frame = compress(filing_text(100'000));
  std::string bad_checksum = compress("checksummed text", true);
  // A frame's checksum is its last four bytes, so this leaves the data intact and makes only the
  // comparison fail.
  bad_checksum.back() ^= 1;
  std::string bad_block = compress(filing_text(5'000));
  // Damages the compressed data in the middle and leaves the frame header readable.
  bad_block[bad_block.size() / 2] ^= 0x55;
  struct Case {
    const char* label;
    std::string input;
    std::string message;
  };
  // Left-over bytes are judged by whether they could begin a frame: 28 B5 are the first two bytes
  // of the little-endian magic FD2FB528, so they count as a frame cut short, while "xy" is an
  // unknown descriptor. The sample text is 26 bytes long, so a recorded size of 10 is too small
  // and 200 too large, and the two give different errors. A fault in a later frame fails the whole
  // input, even when the first frame is good.
  const Case cases[] = {
      {"empty", "", "incomplete frame"},
      {"magic only", le32(0xFD2FB528), "incomplete frame"},
      {"cut short", frame.substr(0, frame.size() - 1), "incomplete frame"},
      {"cut in header", frame.substr(0, 6), "incomplete frame"},
      {"second frame cut short", frame + frame.substr(0, 100),
       "incomplete frame"},
      {"skippable frame cut short", skippable("abcdef").substr(0, 9),
       "incomplete frame"},
      {"trailing start of a magic", frame + "\x28\xB5", "incomplete frame"},
      {"not zstd", "<SEC-DOCUMENT>plain text", "Unknown frame descriptor"},
      {"trailing garbage", frame + "garbage!", "Unknown frame descriptor"},
      {"trailing short garbage", frame + "xy", "Unknown frame descriptor"},
      {"legacy v0.4", le32(0xFD2FB524) + std::string(20, '\0'),
       "Unknown frame descriptor"},
      {"bad checksum", bad_checksum, "Restored data doesn't match checksum"},
      {"corrupt block", bad_block, "Data corruption detected"},
      // A streaming decoder with a small output window takes these.
      {"records 6477 bytes, holds none",
       std::string("\x28\xb5\x2f\xfd\x50\x2a\x4d\x18\x01\x00\x00", 11),
       "Data corruption detected"},
      {"records fewer bytes than it holds",
       with_recorded_size("hello hello hello, filings", 10),
       "Src size is incorrect"},
      {"records more bytes than it holds",
       with_recorded_size("hello hello hello, filings", 200),
       "Data corruption detected"},
      {"second frame records the wrong size",
       frame + with_recorded_size("hello hello hello, filings", 10),
       "Src size is incorrect"},
  };
  for (const auto& c : cases) {
    Charge unbounded;
    Result<Buffer> got = decompress(Buffer(c.input), unbounded, decoders);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.message})
        << c.label;
  }
}

// Output is held within the budget: a recorded size that cannot fit fails
// before anything is allocated, an unrecorded one as soon as it grows past
// the limit, and one that merely finds no room now says how much it wanted.
TEST(DecompressTest, StaysWithinTheMemoryBudget) {
  DecoderContexts decoders;
  const std::string text = filing_text(3'000'000);
  MemoryBudget budget(1'000'000);
  // Both forms hold 3,000,000 bytes against a budget of 1,000,000, one with its size recorded and
  // one without, and must end in the same message.
  for (const std::string& input : {compress(text), compress_streaming(text)}) {
    // Taking 0 bytes gives a charge that is tied to the budget but holds nothing yet, so
    // decompress has to reserve all the room itself.
    Charge allowance = std::move(*budget.try_take(0));
    Result<Buffer> got = decompress(Buffer(input), allowance, decoders);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(
        got.error().message().find("exceed the memory budget of 1000000 bytes"),
        std::string::npos)
        << got.error().joined();
    // Gives back whatever the failed decoding still held, so the budget must be empty again for
    // the next round.
    allowance = Charge();
    EXPECT_EQ(budget.used(), 0u);
  }

  const std::string small = filing_text(600'000);
  // Leaves 300,000 bytes free: the 600,000 byte output fits the budget as a whole, but not at this
  // moment. wanted() then tells the caller how much to reserve before trying again.
  Charge other = std::move(*budget.try_take(700'000));
  Charge allowance = std::move(*budget.try_take(0));
  Result<Buffer> got = decompress(Buffer(compress(small)), allowance, decoders);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(allowance.wanted(), 600'000u);

  // Has to be released first, since 700,000 and 600,000 together exceed the budget and the next
  // try_take could not succeed.
  other = Charge();
  Charge room = std::move(*budget.try_take(600'000));
  got = decompress(Buffer(compress(small)), room, decoders);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_TRUE(got->view() == small);
  // The reservation has moved from `room` into the buffer, so the budget still counts 600,000
  // bytes for as long as `got` holds the output.
  EXPECT_EQ(room.bytes(), 0u) << "the output took its reserved room";
  EXPECT_EQ(budget.used(), 600'000u);
}

// A legacy frame's recorded size is not trusted, so it reserves nothing up
// front: one claiming far more than the budget still decodes what it holds.
TEST(DecompressTest, LegacyRecordedSizeReservesNothing) {
  DecoderContexts decoders;
  MemoryBudget budget(1'000'000);
  // The legacy frame claims ten times the budget but holds four bytes, so the real output is only
  // eight bytes.
  const std::string input =
      legacy_v07_frame("old\n", 10'000'000) + compress("new\n");
  Charge allowance = std::move(*budget.try_take(0));
  Result<Buffer> got = decompress(Buffer(input), allowance, decoders);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_TRUE(got->view() == "old\nnew\n");
}

// Decodings share contexts: whatever one leaves behind, a failure part-way
// through a frame included, must not change what the next one decodes. Each
// pair runs on one reused context and must give what a fresh context gives.
TEST(DecompressTest, ReusedContextCarriesNothingOver) {
  const std::string text = filing_text(200'000);
  const std::string streamed = compress_streaming(text);
  std::string corrupt = compress(filing_text(5'000));
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string legacy = legacy_v07_frame("old\n");
  // Three of these stop or break part-way through a frame, which is when a context has the most
  // state to leave behind.
  const std::vector<std::string> firsts = {
      corrupt,
      streamed.substr(0, streamed.size() / 2),
      legacy.substr(0, legacy.size() - 2),
      legacy,
      compress_streaming(filing_text(3'000'000)),
  };
  // The last two are tails of frames whose beginnings are in `firsts`. If a context remembered the
  // earlier half, the tail would complete it and decode, where a fresh context reports an error.
  const std::vector<std::string> seconds = {
      compress(text),
      streamed,
      legacy + compress("new\n"),
      streamed.substr(streamed.size() / 2),
      legacy.substr(legacy.size() - 2),
  };
  // Turns success and failure into one comparable string; the prefixes keep decoded text from ever
  // equalling an error message.
  auto outcome = [](const Result<Buffer>& r) {
    return r.ok() ? "ok: " + std::string(r->view())
                  : "error: " + r.error().joined();
  };
  for (size_t i = 0; i < firsts.size(); ++i) {
    for (size_t j = 0; j < seconds.size(); ++j) {
      DecoderContexts fresh;
      Charge unbounded;
      const std::string expected =
          outcome(decompress(Buffer(seconds[j]), unbounded, fresh));

      DecoderContexts reused;
      (void)decompress(Buffer(firsts[i]), unbounded, reused);
      // The context must come back even after a failed decoding. Otherwise the next call would get
      // a new one and the comparison would prove nothing.
      ASSERT_EQ(reused.idle(), 1u);
      EXPECT_EQ(outcome(decompress(Buffer(seconds[j]), unbounded, reused)),
                expected)
          << "first " << i << ", then " << j;
      // A count of 2 would mean that a second context had been made instead of the first being
      // reused.
      EXPECT_EQ(reused.idle(), 1u) << "the one context was lent again";
    }
  }
}

}  // namespace
}  // namespace ad
