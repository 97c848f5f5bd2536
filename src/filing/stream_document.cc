#include "filing/stream_document.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "async/run_blocking.h"
#include "fetch/archive_fetch.h"
#include "format/decompress.h"
#include "format/stream_decompressor.h"
#include "memory/budgeted.h"

namespace ad {

namespace asio = boost::asio;

namespace {

// Bytes a body needs before it can be told whether it begins with a zstd
// frame: the magic number.
constexpr size_t kMagicBytes = 4;

// Where a run of pieces stopped: at its end, or where the decoder waits for
// room.
struct Position {
  size_t piece = 0;
  size_t offset = 0;
};

// The document being made. Shared by the coroutine and the pool work that
// feeds it, which may outlive the coroutine when it is cancelled; only one
// of them touches it at a time.
class Maker final : public ByteSink {
 public:
  Maker(const JobContext& ctx, StreamedDocument document)
      : files_(ctx.streamed_files),
        decoders_(ctx.decoders),
        budget_(ctx.budget),
        document_(std::move(document)) {}

  Status write(std::string_view bytes) override { return file_->append(bytes); }

  // Takes `pieces` from `at` on, and once they are taken and `last`, ends
  // the document. Returns where it stopped when the decoder waits for room,
  // else nothing. A failure to decode is kept in fault().
  std::optional<Position> feed(const std::vector<Buffer>& pieces, Position at,
                               bool last) {
    if (!file_) file_ = files_->create();
    if (!flush_head()) return at;
    for (; at.piece < pieces.size(); ++at.piece, at.offset = 0) {
      std::string_view rest = pieces[at.piece].view().substr(at.offset);
      while (!rest.empty() && !stopped()) {
        const size_t took = decided_ ? put(rest) : gather(rest);
        at.offset += took;
        rest.remove_prefix(took);
        if (!flush_head() || (took == 0 && !stopped())) return at;
      }
    }
    if (!last) return std::nullopt;
    if (!decided_) decided_ = decide();
    if (!flush_head()) return at;
    if (!stopped() && decoder_) keep(decoder_->finish(*this));
    if (!stopped()) static_cast<void>(file_->close());
    return std::nullopt;
  }

  bool stopped() const {
    return fault_.has_value() || (file_ && !file_->failure().ok());
  }
  const std::optional<Error>& fault() const { return fault_; }
  void set_fault(Error error) { fault_ = std::move(error); }
  StreamDecompressor* decoder() { return decoder_.get(); }
  const std::shared_ptr<StreamedFile>& file() const { return file_; }

 private:
  // Writes what it can of `bytes`, decoded or as they came.
  size_t put(std::string_view bytes) {
    if (!decoder_) {
      static_cast<void>(file_->append(bytes));
      return bytes.size();
    }
    Result<size_t> fed = decoder_->feed(bytes, *this);
    if (!fed.ok()) {
      keep(std::move(fed).error());
      return 0;
    }
    return *fed;
  }

  // Holds the first bytes until they tell whether to decode.
  size_t gather(std::string_view bytes) {
    const size_t n = std::min(bytes.size(), kMagicBytes - head_.size());
    head_.append(bytes.substr(0, n));
    if (head_.size() == kMagicBytes) decided_ = decide();
    return n;
  }

  bool decide() {
    if (document_.decompress &&
        (!document_.only_zstd || starts_with_zstd_frame(head_))) {
      decoder_ = std::make_unique<StreamDecompressor>(
          *decoders_, empty_allowance(*budget_), budget_->limit());
    }
    return true;
  }

  // Writes the bytes held while deciding; false when the decoder waits for
  // room first.
  bool flush_head() {
    if (!decided_) return true;
    while (!head_.empty() && !stopped()) {
      const size_t took = put(head_);
      head_.erase(0, took);
      if (took == 0 && !stopped()) return false;
    }
    return true;
  }

  void keep(Status status) {
    // A failure of the file is the file's; any other is the body's.
    if (!status.ok() && file_->failure().ok()) {
      fault_ = std::move(status).error();
    }
  }

  std::shared_ptr<StreamedFiles> files_;
  std::shared_ptr<DecoderContexts> decoders_;
  std::shared_ptr<MemoryBudget> budget_;
  const StreamedDocument document_;
  std::shared_ptr<StreamedFile> file_;
  std::unique_ptr<StreamDecompressor> decoder_;
  bool decided_ = false;
  std::string head_;
  std::optional<Error> fault_;
};

}  // namespace

std::optional<uint64_t> stream_above(const JobContext& ctx) {
  if (!ctx.streamed_files) return std::nullopt;
  return ctx.stream_above;
}

asio::awaitable<Result<std::shared_ptr<StreamedFile>>> stream_document(
    const JobContext& ctx, std::shared_ptr<BodyStream> stream,
    StreamedDocument document) {
  const std::optional<uint64_t> body_size = document.body_size;
  const std::string url = document.url;
  auto maker = std::make_shared<Maker>(ctx, std::move(document));
  uint64_t body_bytes = 0;
  for (bool last = false; !last;) {
    Result<std::vector<Buffer>> got = co_await stream->next();
    if (!got.ok()) co_return std::move(got).error();
    last = got->empty();
    for (const Buffer& piece : *got) body_bytes += piece.size();
    // A body that failed to decode is read on only for its verdict.
    if (maker->stopped()) continue;
    for (Position at;;) {
      auto work = [maker, pieces = *got, at,
                   last]() -> Result<std::optional<Position>> {
        return maker->feed(pieces, at, last);
      };
      Result<std::optional<Position>> fed =
          co_await run_blocking(*ctx.limiter, *ctx.pool, std::move(work));
      if (!fed.ok()) co_return std::move(fed).error();
      if (maker->stopped() || !*fed) break;
      StreamDecompressor& decoder = *maker->decoder();
      const uint64_t has = decoder.memory().bytes();
      Result<Charge> room = co_await ctx.budget->reserve(
          decoder.memory().wanted() - has, has + stream->held());
      if (!room.ok()) {
        maker->set_fault(std::move(room).error());
        break;
      }
      decoder.add_memory(std::move(*room));
      at = **fed;
    }
    // The disk failed: the rest of the body is of no use.
    if (maker->file() && !maker->file()->failure().ok()) break;
  }
  if (!maker->file()->failure().ok()) co_return maker->file();
  if (body_size && body_bytes != *body_size) co_return wrong_range_length(url);
  if (maker->fault()) co_return *maker->fault();
  co_return maker->file();
}

}  // namespace ad
