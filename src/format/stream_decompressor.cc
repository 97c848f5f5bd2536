#include "format/stream_decompressor.h"

// For frame headers and the decoder's buffer sizes, exported by the shared
// library since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "format/zstd_frame.h"
#include "memory/memory_budget.h"

namespace ad {
namespace {

// A frame's first bytes, enough to read how long its header is, and to
// tell a legacy frame.
constexpr size_t kPrefix = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);
// The most that libzstd asks for at once inside a frame: a whole block and
// the header of the next (it refuses larger blocks at their header).
constexpr size_t kMostNeeded = ZSTD_BLOCKSIZE_MAX + zstd::kBlockHeaderSize;
// The largest window that the streaming decoder accepts by default.
constexpr uint64_t kDefaultMostWindow = uint64_t{1}
                                        << ZSTD_WINDOWLOG_LIMIT_DEFAULT;
// The largest that it accepts at all, and the window descriptor that names
// it (the window's log less 10 in its high five bits).
constexpr uint64_t kMostWindow = uint64_t{1} << ZSTD_WINDOWLOG_MAX;
constexpr char kMostWindowDescriptor =
    static_cast<char>((ZSTD_WINDOWLOG_MAX - 10) << 3);
// Frame header descriptor flags.
constexpr char kSingleSegment = 0x20;
// A legacy frame's decoder keeps a context of its own, which libzstd does
// not count; its window is at most 2^27 bytes in every legacy format that
// the library decodes.
const uint64_t kLegacyBytes = ZSTD_estimateDStreamSize(size_t{1} << 27);

// What libzstd's context holds while it decodes the frame of `header`: the
// context itself, a block of input and the window.
uint64_t context_bytes(const ZSTD_frameHeader& header, uint64_t most_window) {
  const uint64_t window = std::min<uint64_t>(header.windowSize, most_window);
  const size_t buffer =
      ZSTD_decodingBufferSize_min(window, header.frameContentSize);
  return ZSTD_estimateDCtxSize() + std::max<uint64_t>(header.blockSizeMax, 4) +
         (ZSTD_isError(buffer) ? 0 : buffer);
}

Error overflow() {
  return Error(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

}  // namespace

StreamDecompressor::StreamDecompressor(DecoderContexts& contexts, Charge memory,
                                       uint64_t output_limit)
    : dctx_(contexts.borrow()),
      memory_(std::move(memory)),
      output_limit_(output_limit) {}

StreamDecompressor::~StreamDecompressor() = default;

Status StreamDecompressor::fail(Error error) {
  failed_ = error;
  return error;
}

uint64_t StreamDecompressor::own_bytes() const {
  return (out_ ? ZSTD_DStreamOutSize() + kMostNeeded : 0) + legacy_.capacity() +
         (legacy_context_ ? kLegacyBytes : 0);
}

Result<bool> StreamDecompressor::hold(uint64_t total) {
  if (total <= memory_.bytes()) return true;
  Status grown = memory_.grow_to(total);
  if (grown.ok()) return true;
  if (memory_.wanted() > 0) return false;
  return std::move(grown).error();
}

// Fitted to what is really held, once libzstd has set a frame up: less is
// given back; more (an estimate that fell short) is taken, and when it
// cannot be taken that fails only where the holder could have waited.
Status StreamDecompressor::fit_memory(bool must_fit) {
  const uint64_t actual = own_bytes() + ZSTD_sizeof_DStream(dctx_.get());
  if (actual <= memory_.bytes()) {
    memory_.shrink_to(actual);
    return {};
  }
  Status grown = memory_.grow_to(actual);
  return must_fit ? grown : Status();
}

void StreamDecompressor::drop_staged(size_t n) {
  std::memmove(staged_.get(), staged_.get() + n, staged_size_ - n);
  staged_size_ -= n;
}

Result<size_t> StreamDecompressor::feed(std::string_view input,
                                        ByteSink& sink) {
  if (failed_) return *failed_;
  try {
    Result<size_t> taken = feed_some(input, sink);
    if (!taken) return fail(std::move(taken).error()).error();
    return taken;
  } catch (const std::bad_alloc&) {
    return fail(zstd::out_of_memory()).error();
  }
}

size_t StreamDecompressor::opening_size() const {
  if (staged_size_ < kPrefix) return kPrefix;
  ZSTD_frameHeader header;
  const size_t r = ZSTD_getFrameHeader(&header, staged_.get(), staged_size_);
  // Not a current or skippable frame: libzstd takes a legacy frame from its
  // first bytes, or names the fault in what it has.
  if (ZSTD_isError(r)) return staged_size_;
  if (r > 0) return r;
  return header.frameType == ZSTD_skippableFrame ? ZSTD_SKIPPABLEHEADERSIZE
                                                 : header.headerSize;
}

Result<size_t> StreamDecompressor::feed_some(std::string_view input,
                                             ByteSink& sink) {
  if (!dctx_) return zstd::out_of_memory();
  if (!out_) {
    Result<bool> held = hold(ZSTD_DStreamOutSize() + kMostNeeded +
                             ZSTD_sizeof_DStream(dctx_.get()));
    if (!held) return std::move(held).error();
    if (!*held) return 0;
    out_.reset(new char[ZSTD_DStreamOutSize()]);
    staged_.reset(new char[kMostNeeded]);
  }
  if (!input.empty()) fed_ = true;
  size_t taken = 0;
  auto stage = [&](size_t up_to) {
    const size_t n = std::min(up_to - staged_size_, input.size() - taken);
    std::memcpy(staged_.get() + staged_size_, input.data() + taken, n);
    staged_size_ += n;
    taken += n;
  };
  while (taken < input.size()) {
    const std::string_view rest = input.substr(taken);
    if (gathering_) {
      Result<size_t> used = gather_legacy(rest, sink);
      if (!used) return std::move(used).error();
      taken += *used;
      if (*used < rest.size() && gathering_) return taken;  // waits
      continue;
    }
    if (need_ == 0) {
      // A frame opens. It starts once more bytes follow its opening, so that
      // a wait for its memory always leaves input untaken.
      for (size_t want = opening_size(); staged_size_ < want;
           want = opening_size()) {
        if (taken == input.size()) return taken;
        stage(want);
      }
      if (taken == input.size() && staged_size_ == opening_size()) {
        return taken;
      }
      Result<bool> begun = begin_frame(sink, true);
      if (!begun) return std::move(begun).error();
      if (!*begun) return taken;
      continue;
    }
    if (holding_) {
      const size_t n = std::min<uint64_t>(held_left_, rest.size());
      taken += n;
      held_left_ -= n;
      if (held_left_ > 0) continue;
      holding_ = false;
      if (fault_) return *fault_;
      // An empty run's place: an empty raw block, last when the run was.
      replaced_run_ = true;
      const char empty[zstd::kBlockHeaderSize] = {
          static_cast<char>(held_header_[0] & 1), 0, 0};
      Result<size_t> used = decode({empty, zstd::kBlockHeaderSize}, sink);
      if (!used) return std::move(used).error();
      continue;
    }
    if (skipping_ || (staged_size_ == 0 && rest.size() >= need_)) {
      // Skipped content needs no whole part; anything else is whole here.
      Result<size_t> used =
          take_part(rest.substr(0, std::min(rest.size(), need_)), sink);
      if (!used) return std::move(used).error();
      taken += *used;
      continue;
    }
    const size_t unit = std::min(need_, kMostNeeded);
    stage(unit);
    if (staged_size_ < unit) continue;
    Result<size_t> used = take_part({staged_.get(), staged_size_}, sink);
    if (!used) return std::move(used).error();
    drop_staged(*used);
  }
  return taken;
}

Result<bool> StreamDecompressor::begin_frame(ByteSink& sink, bool may_wait) {
  const size_t opening = opening_size();
  const std::string_view bytes(staged_.get(), opening);
  ZSTD_frameHeader header;
  const size_t r = ZSTD_getFrameHeader(&header, bytes.data(), bytes.size());
  const bool current = !ZSTD_isError(r);
  if (!current && !broken_ && zstd::is_legacy(bytes) &&
      ZSTD_isFrame(bytes.data(), bytes.size())) {
    gathering_ = true;
    legacy_.assign(bytes);
    drop_staged(opening);
    return true;
  }
  skipping_ = current && header.frameType == ZSTD_skippableFrame;
  // A frame that records its size is held to it, and may ask for any window
  // (decompress() decodes it straight into its output); a window over the
  // default limit is refused otherwise, as it is when the body does not cut
  // into frames.
  uint64_t most_window = kDefaultMostWindow;
  // The opening as libzstd gets it.
  std::string_view given = bytes;
  std::array<char, ZSTD_FRAMEHEADERSIZE_MAX + 1> rewritten;
  if (current && !skipping_ && !broken_ &&
      header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
    recorded_ = header.frameContentSize;
    if (*recorded_ > output_limit_ - total_out_) {
      return exceeds_memory_budget(
          total_out_ + std::min(*recorded_, UINT64_MAX - total_out_),
          output_limit_);
    }
    most_window = kMostWindow;
    block_size_max_ = header.blockSizeMax;
    if (header.windowSize > kMostWindow) {
      // libzstd streams no window over 2 GiB (a single segment over that
      // size, or a descriptor past it): such a frame is given the largest
      // window it takes, which holds the whole output of a frame that
      // records no more than 2 GiB.
      const bool single = bytes[4] & kSingleSegment;
      std::memcpy(rewritten.data(), bytes.data(), 5);
      rewritten[4] = static_cast<char>(bytes[4] & ~kSingleSegment);
      rewritten[5] = kMostWindowDescriptor;
      // A single segment has no window descriptor: one goes in.
      const size_t after = single ? 5 : 6;
      std::memcpy(rewritten.data() + 6, bytes.data() + after,
                  bytes.size() - after);
      given = {rewritten.data(), bytes.size() + (single ? 1 : 0)};
    }
  }
  const uint64_t context =
      current && !skipping_ ? context_bytes(header, most_window) : 0;
  // libzstd keeps the buffers of an earlier frame when they are larger, and
  // decodes a block into what room they leave: a frame that records its
  // size gets buffers of its own, so that a block outgrowing that size
  // fails as it does in decompress()'s buffer of that size, whatever came
  // before.
  if (recorded_ && ZSTD_sizeof_DStream(dctx_.get()) > context) {
    legacy_context_ = false;
    if (!dctx_.renew()) return zstd::out_of_memory();
  }
  const size_t set = ZSTD_DCtx_setParameter(
      dctx_.get(), ZSTD_d_windowLogMax,
      most_window == kDefaultMostWindow ? 0 : ZSTD_WINDOWLOG_MAX);
  if (ZSTD_isError(set)) return Error(ZSTD_getErrorName(set));

  if (!current && zstd::is_legacy(bytes)) {
    legacy_context_ = true;
    legacy_frame_ = true;
  }

  Result<bool> held =
      hold(own_bytes() +
           std::max<uint64_t>(ZSTD_sizeof_DStream(dctx_.get()), context));
  if (!held) return std::move(held).error();
  // Where the decoder cannot wait (at the end of the body, or once it fails
  // whatever follows), what libzstd sets up goes with the decoder.
  if (!*held && may_wait && !broken_) return false;

  // libzstd takes a current frame's header whole, so a rewritten one stands
  // for the opening.
  Result<size_t> used = decode(given, sink);
  if (!used) return std::move(used).error();
  drop_staged(*used == given.size() ? bytes.size() : *used);
  if (Status s = fit_memory(*held); !s.ok()) return std::move(s).error();
  return true;
}

Result<size_t> StreamDecompressor::gather_legacy(std::string_view rest,
                                                 ByteSink& sink) {
  size_t used = 0;
  if (!legacy_size_) {
    if (legacy_.capacity() < legacy_.size() + rest.size()) {
      const size_t capacity =
          std::max(legacy_.size() + rest.size(), 2 * legacy_.capacity());
      Result<bool> held = hold(own_bytes() - legacy_.capacity() + capacity +
                               ZSTD_sizeof_DStream(dctx_.get()));
      if (!held) return std::move(held).error();
      if (!*held) return 0;
      legacy_.reserve(capacity);
    }
    legacy_.append(rest);
    const size_t r =
        ZSTD_findFrameCompressedSize(legacy_.data(), legacy_.size());
    if (ZSTD_isError(r) && ZSTD_getErrorCode(r) != ZSTD_error_srcSize_wrong) {
      if (Status s = stream_gathered(sink); !s.ok())
        return std::move(s).error();
      return rest.size();
    }
    if (ZSTD_isError(r)) return rest.size();
    // The frame is whole: what follows it belongs to the next frame.
    legacy_size_ = r;
    used = rest.size() - (legacy_.size() - r);
    legacy_.resize(r);
    if (used == rest.size()) return used;
  }
  bool waits = false;
  if (Status s = decode_legacy(sink, true, &waits); !s.ok()) {
    return std::move(s).error();
  }
  return used;
}

// As decompress() decodes a legacy frame: all of it at once, up to where
// the decoder says that it ends.
Status StreamDecompressor::decode_legacy(ByteSink& sink, bool may_wait,
                                         bool* waits) {
  legacy_context_ = true;
  Result<bool> held = hold(own_bytes() + ZSTD_sizeof_DStream(dctx_.get()));
  if (!held) return std::move(held).error();
  if (!*held && may_wait) {
    *waits = true;
    return {};
  }
  if (size_t r = ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
      ZSTD_isError(r)) {
    return Error(ZSTD_getErrorName(r));
  }
  Result<size_t> used = decode(legacy_, sink);
  if (!used) return std::move(used).error();
  if (need_ != 0) return zstd::incomplete_frame();
  if (*used < legacy_.size()) return zstd::corrupt_frame();
  gathering_ = false;
  legacy_size_.reset();
  std::string().swap(legacy_);
  return fit_memory(*held);
}

// The gathered bytes do not cut into a legacy frame: the body does not cut
// into frames, and from here on libzstd's streaming decoder alone gives the
// verdict, from these bytes on.
Status StreamDecompressor::stream_gathered(ByteSink& sink) {
  broken_ = true;
  gathering_ = false;
  const std::string bytes = std::move(legacy_);
  legacy_.clear();
  legacy_size_.reset();
  Result<size_t> used = feed_some(bytes, sink);
  if (!used) return std::move(used).error();
  return {};
}

// decompress() decodes a frame that records its size at once, into a buffer
// of that size, and finds some faults before the streaming decoder would, or
// names them otherwise: those are found here first, as it names them. A
// block it refuses is refused once the block has arrived whole; a body cut
// short before that does not cut into frames, and libzstd alone judges it.
Result<size_t> StreamDecompressor::take_part(std::string_view part,
                                             ByteSink& sink) {
  if (broken_) return decode(part, sink);
  switch (ZSTD_nextInputType(dctx_.get())) {
    case ZSTDnit_blockHeader: {
      using zstd::BlockHeader;
      const BlockHeader block = zstd::block_header(part);
      // An empty compressed block: the streaming decoder passes it over,
      // the one-shot one and decompress() refuse it.
      if (block.type == BlockHeader::kCompressed && block.size == 0) {
        return zstd::corrupt_frame();
      }
      if (!recorded_) break;
      // A compressed block larger than the frame allows: the streaming
      // decoder refuses it at its header, the one-shot one once it has the
      // block. An empty run in a frame that records no content: the
      // streaming decoder refuses its one byte as larger than the frame's
      // blocks may be, the one-shot one takes it; libzstd gets an empty raw
      // block in its place once the byte has arrived. (Raw blocks and runs
      // that outgrow the recorded size fail alike in both, or when the
      // output passes it.)
      if (block.type == BlockHeader::kCompressed &&
          block.size > block_size_max_) {
        fault_ = Error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
        held_left_ = block.size;
      } else if (block.type == BlockHeader::kRun && block.size == 0 &&
                 block_size_max_ == 0) {
        held_left_ = 1;
      } else {
        break;
      }
      holding_ = true;
      std::memcpy(held_header_.data(), part.data(), zstd::kBlockHeaderSize);
      return part.size();
    }
    case ZSTDnit_checksum:
      // The size is checked before the checksum.
      if (recorded_ && frame_out_ < *recorded_) return zstd::corrupt_frame();
      break;
    default:
      break;
  }
  return decode(part, sink);
}

Result<size_t> StreamDecompressor::decode(std::string_view unit,
                                          ByteSink& sink) {
  ZSTD_inBuffer in{unit.data(), unit.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.get(), ZSTD_DStreamOutSize(), 0};
    const size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
    if (ZSTD_isError(ret)) return Error(ZSTD_getErrorName(ret));
    if (out.pos > 0 && !broken_) {
      if (Status s = emit({out_.get(), out.pos}, sink); !s.ok()) {
        return std::move(s).error();
      }
    }
    if (ret == 0) {
      if (recorded_ && frame_out_ != *recorded_) return zstd::corrupt_frame();
      need_ = 0;
      replaced_run_ = false;
      skipping_ = false;
      legacy_frame_ = false;
      recorded_.reset();
      frame_out_ = 0;
      return in.pos;
    }
    if (in.pos == in.size && out.pos < out.size) {
      // Inside a current frame, exactly its next part: a block goes to
      // libzstd apart from the header after it, so that a header arrives
      // alone and can be looked at first. Skipped content and legacy frames
      // go by libzstd's hint.
      const size_t next = ZSTD_nextSrcSizeToDecompress(dctx_.get());
      need_ = skipping_ || legacy_frame_ || next == 0 ? ret : next;
      return in.pos;
    }
  }
}

Status StreamDecompressor::emit(std::string_view bytes, ByteSink& sink) {
  // Decoded at once into a buffer of the recorded size, the block that
  // passes it would not fit.
  if (recorded_ && bytes.size() > *recorded_ - frame_out_) return overflow();
  if (bytes.size() > output_limit_ - total_out_) {
    return exceeds_memory_budget(total_out_ + bytes.size(), output_limit_);
  }
  frame_out_ += bytes.size();
  total_out_ += bytes.size();
  return sink.write(bytes);
}

Status StreamDecompressor::finish(ByteSink& sink) {
  if (failed_) return *failed_;
  try {
    if (!fed_) return fail(zstd::incomplete_frame());
    if (gathering_) {
      bool waits = false;
      Status s = legacy_size_ ? decode_legacy(sink, false, &waits)
                              : stream_gathered(sink);
      if (!s.ok()) return fail(std::move(s).error());
    }
    // What is left goes to libzstd, which names a fault it sees in it, or
    // ends the frame it completes. A part cut short means that the body does
    // not cut into frames.
    if (need_ != 0 || (staged_size_ > 0 && staged_size_ < opening_size())) {
      broken_ = true;
    }
    // Cut short, the frame goes to libzstd's streaming decoder whole, which
    // refuses the run that it was spared.
    if (need_ != 0 && replaced_run_) {
      return fail(Error(ZSTD_getErrorString(ZSTD_error_corruption_detected)));
    }
    if (holding_) {
      holding_ = false;
      fault_.reset();
      Result<size_t> used =
          decode({held_header_.data(), zstd::kBlockHeaderSize}, sink);
      if (!used) return fail(std::move(used).error());
    }
    while (staged_size_ > 0) {
      const size_t before = staged_size_;
      if (need_ == 0 && staged_size_ >= opening_size()) {
        Result<bool> begun = begin_frame(sink, false);
        if (!begun) return fail(std::move(begun).error());
        if (gathering_) {
          // Cut short: streamed as it stands, from its opening again.
          Status s = stream_gathered(sink);
          if (!s.ok()) return fail(std::move(s).error());
          continue;
        }
      } else {
        Result<size_t> used = decode({staged_.get(), staged_size_}, sink);
        if (!used) return fail(std::move(used).error());
        drop_staged(*used);
      }
      if (staged_size_ == before) break;
    }
    if (broken_ || need_ != 0 || staged_size_ != 0) {
      return fail(zstd::incomplete_frame());
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(zstd::out_of_memory());
  }
}

}  // namespace ad
