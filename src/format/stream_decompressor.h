#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/decoder_contexts.h"
#include "memory/charge.h"

namespace ad {

/// Where bytes made piece by piece go, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Takes the next `bytes` (never empty; valid only during the call). An
  /// error stops the producer, which then fails with that error.
  virtual Status write(std::string_view bytes) = 0;
};

/// Decodes a body of zstd frames that arrives in pieces and hands the
/// decoded bytes to a ByteSink as they are made, holding neither the body
/// nor its output whole: what decompress() does for a body held whole, with
/// the same bytes and, for a body with no more than one fault, the same
/// verdict, wherever the pieces are cut.
///
/// Takes frames one after another, legacy v0.5 to v0.7 frames and skippable
/// frames included. libzstd gets each part of a frame (its header, a block
/// with the next block's header, a checksum) only once it has arrived whole,
/// so it decodes as it does with the whole body at hand. A legacy frame is
/// gathered whole first and decoded as decompress() decodes it (its decoder
/// ends a frame early at an empty block, which makes the frame corrupt). A
/// frame that records its content size must hold exactly that many bytes.
/// The output may not pass `output_limit` bytes: a frame whose recorded size
/// would pass it fails before it is decoded, other output as soon as it
/// would pass it, so no more than `output_limit` bytes reach the sink.
///
/// Memory: an output buffer of ZSTD_DStreamOutSize() bytes, a buffer for
/// parts that arrive split (at most a block and the next block's header),
/// the legacy frame being gathered, and a context borrowed from `contexts`
/// with the window of the frame being decoded. memory() holds their size
/// against the budget: before a frame starts it grows to what the frame's
/// header says the window takes (a legacy frame counts the largest window
/// its decoder accepts), and once libzstd has set the frame up it is fitted
/// to what the context holds. A frame that records its size gets a new
/// context when the one at hand holds larger buffers than the frame needs:
/// libzstd decodes a block into the room they leave, which would otherwise
/// decide how a block outgrowing the frame fails.
///
/// Fails with "incomplete frame" when the input is empty or ends inside a
/// frame; with libzstd's name for the error; with "Data corruption detected"
/// for a frame that holds fewer bytes than it records or that libzstd's
/// decoders read apart (zstd::corrupt_frame), "Destination buffer is too
/// small" for one that holds more; with exceeds_memory_budget(n,
/// `output_limit`) when the output would reach n > `output_limit` bytes;
/// with the charge's error when the memory can never fit the budget; with
/// the sink's error; or with libzstd's "Allocation error : not enough
/// memory". A failure is final: later calls give it again.
///
/// Where it differs from decompress(): a body with more than one fault gets
/// the first fault met here, where decompress() first checks that the whole
/// body cuts into frames and, when it does not, gives what libzstd's
/// streaming decoder says about the whole body (a cut-short or unreadable
/// frame) over an earlier size or budget fault. A frame that holds more than
/// it records is refused by both, but where the excess lies in its last
/// block libzstd may name it "Data corruption detected" here. The output
/// passes the limit at a different count than decompress()'s output block
/// outgrows the budget, so the number in that message differs, but for
/// frames that record their size. A frame that records its size, is larger
/// than its window and refers back past its window is refused ("Data
/// corruption detected"): decompress() writes it into the whole output and
/// takes it. Its window is the one its header names, or 2 GiB where the
/// header names more (libzstd streams no larger window). A legacy frame
/// needs room in the budget for the largest window its decoder accepts;
/// decompress() charges no decoder's memory.
///
/// CPU-bound: call from blocking work. Not synchronised: one thread at a
/// time, any thread.
class StreamDecompressor {
 public:
  StreamDecompressor(DecoderContexts& contexts, Charge memory,
                     uint64_t output_limit);
  ~StreamDecompressor();
  StreamDecompressor(const StreamDecompressor&) = delete;
  StreamDecompressor& operator=(const StreamDecompressor&) = delete;

  /// Decodes what it can of `input`, the next bytes of the body, writing
  /// output to `sink`. Returns how many bytes of `input` it took: all of
  /// them, unless its memory found no room in the budget now; then
  /// memory().wanted() is the total it needs: wait for room (see
  /// MemoryBudget::reserve), hand it over with add_memory, and feed the
  /// rest again.
  Result<size_t> feed(std::string_view input, ByteSink& sink);

  /// The body has ended: decodes what is left and gives the verdict.
  Status finish(ByteSink& sink);

  /// What this decoder holds against the budget.
  const Charge& memory() const { return memory_; }
  /// Adds room reserved for this decoder while it waited.
  void add_memory(Charge more) { memory_.merge(std::move(more)); }

  /// Bytes written to the sink so far.
  uint64_t decoded() const { return total_out_; }

 private:
  Result<size_t> feed_some(std::string_view input, ByteSink& sink);
  // The bytes of the frame opening in `staged_` that libzstd gets first.
  size_t opening_size() const;
  // Starts the frame whose opening is staged; false when it waits for
  // memory (only when `may_wait`).
  Result<bool> begin_frame(ByteSink& sink, bool may_wait);
  // Takes bytes of the legacy frame being gathered from `rest`, decoding the
  // frame once whole and followed by more input.
  Result<size_t> gather_legacy(std::string_view rest, ByteSink& sink);
  Status decode_legacy(ByteSink& sink, bool may_wait, bool* waits);
  // Streams what was gathered of a legacy frame that cannot be cut out.
  Status stream_gathered(ByteSink& sink);
  // Feeds `unit` to libzstd and writes the output; returns the bytes taken
  // (fewer only when the frame ends inside `unit`).
  Result<size_t> decode(std::string_view unit, ByteSink& sink);
  // Hands a whole part of a frame to libzstd, unless decompress() would
  // refuse it otherwise; returns the bytes taken.
  Result<size_t> take_part(std::string_view part, ByteSink& sink);
  Status emit(std::string_view bytes, ByteSink& sink);
  void drop_staged(size_t n);
  // Holds `total` bytes in memory_; false when it must wait.
  Result<bool> hold(uint64_t total);
  Status fit_memory(bool must_fit);
  uint64_t own_bytes() const;
  Status fail(Error error);

  DecoderContexts::Lease dctx_;
  Charge memory_;
  const uint64_t output_limit_;
  std::unique_ptr<char[]> out_;
  std::unique_ptr<char[]> staged_;
  size_t staged_size_ = 0;
  // What libzstd asks for next; 0 when a frame starts.
  size_t need_ = 0;
  bool skipping_ = false;
  // A legacy frame streamed as it comes (only once the body is broken).
  bool legacy_frame_ = false;
  std::optional<uint64_t> recorded_;
  uint64_t block_size_max_ = 0;
  // A block header held from libzstd until its block has arrived whole
  // (`held_left_` bytes still to come): then refused with `fault_`, as
  // decompress() refuses it, or without one given as an empty raw block.
  bool holding_ = false;
  std::optional<Error> fault_;
  uint64_t held_left_ = 0;
  std::array<char, 3> held_header_;
  // An empty run of the frame being decoded went to libzstd as a raw block.
  bool replaced_run_ = false;
  uint64_t frame_out_ = 0;
  uint64_t total_out_ = 0;
  bool fed_ = false;
  // A legacy frame being gathered, and its length once whole.
  bool gathering_ = false;
  std::string legacy_;
  std::optional<size_t> legacy_size_;
  // A legacy decoder, once made, stays with the context.
  bool legacy_context_ = false;
  // The body does not cut into frames, so it fails whatever follows: from
  // here on the decoder only looks for libzstd's verdict, as decompress()
  // does then.
  bool broken_ = false;
  std::optional<Error> failed_;
};

}  // namespace ad
