#include "filing/stream_document.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "async/run_blocking.h"
#include "fetch/archive_fetch.h"
#include "format/decompress.h"
#include "format/extract_submission.h"
#include "format/stream_decompressor.h"
#include "format/tar_stream_reader.h"
#include "memory/budgeted.h"

namespace ad {

namespace asio = boost::asio;

namespace {

// Bytes a body needs before it can be told whether it begins with a zstd
// frame: the magic number.
constexpr size_t kMagicBytes = 4;

// Where a run of pieces stopped: at its end, or where the consumer waits
// for room.
struct Position {
  size_t piece = 0;
  size_t offset = 0;
};

// What a streamed body is fed to, on the pool: it writes the documents it
// makes to files of `ctx.streamed_files`, through a decoder or as they come.
// Shared by the coroutine and the pool work that feeds it, which may outlive
// the coroutine when it is cancelled; only one of them touches it at a time.
class Consumer : public ByteSink {
 public:
  explicit Consumer(const JobContext& ctx)
      : files_(ctx.streamed_files),
        decoders_(ctx.decoders),
        budget_(ctx.budget) {}

  // Takes `pieces` from `at` on, and once they are taken and `last`, ends.
  // Returns where it stopped when it waits for room, else nothing.
  std::optional<Position> feed(const std::vector<Buffer>& pieces, Position at,
                               bool last) {
    start();
    for (; at.piece < pieces.size(); ++at.piece, at.offset = 0) {
      std::string_view rest = pieces[at.piece].view().substr(at.offset);
      while (!rest.empty() && !stopped()) {
        const size_t took = take(rest);
        at.offset += took;
        rest.remove_prefix(took);
        if (took == 0 && !stopped()) return at;
      }
    }
    if (last && !stopped() && !finish_body()) return at;
    return std::nullopt;
  }

  // The body's failure to make documents (a bad frame, a bad archive, no
  // room ever), kept; the rest of the body is then only read.
  const std::optional<Error>& fault() const { return fault_; }
  void set_fault(Error error) { fault_ = std::move(error); }
  // Whether the disk failed: the rest of the body is of no use then.
  virtual bool disk_failed() const = 0;
  bool stopped() const { return fault_.has_value() || disk_failed(); }

  // The room it waits for, beyond the bytes it holds; hand it over with
  // add_memory.
  virtual uint64_t wanted_more() = 0;
  virtual uint64_t holds() = 0;
  virtual void add_memory(Charge more) = 0;

 protected:
  // The room `charge` waits for beyond what it holds, or 0.
  static uint64_t more_wanted(const Charge& charge) {
    return charge.wanted() > charge.bytes() ? charge.wanted() - charge.bytes()
                                            : 0;
  }

  // The decoder's output goes to the file being written.
  Status write(std::string_view bytes) override { return file_->append(bytes); }

  // A decoder for the file being written, whose output may not pass
  // `limit` bytes.
  void new_decoder(uint64_t limit) {
    decoder_ = std::make_unique<StreamDecompressor>(
        *decoders_, empty_allowance(*budget_), limit);
  }

  // Readies the consumer for bytes; a failure shows in stopped().
  virtual void start() {}
  // Takes what it can of `bytes`: 0 when it waits for room or stops.
  virtual size_t take(std::string_view bytes) = 0;
  // The body ended: false when it waits for room first.
  virtual bool finish_body() = 0;

  // Keeps a failure of the body; one of the disk is its file's.
  void keep(Status status) {
    if (!status.ok() && !disk_failed()) fault_ = std::move(status).error();
  }

 protected:
  std::shared_ptr<StreamedFiles> files_;
  std::shared_ptr<DecoderContexts> decoders_;
  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<StreamedFile> file_;
  std::unique_ptr<StreamDecompressor> decoder_;

 private:
  std::optional<Error> fault_;
};

// One document from the whole body: decoded, or as it came.
class DocumentMaker final : public Consumer {
 public:
  DocumentMaker(const JobContext& ctx, StreamedDocument document)
      : Consumer(ctx), document_(std::move(document)) {}

  bool disk_failed() const override { return file_ && !file_->failure().ok(); }
  uint64_t wanted_more() override { return more_wanted(decoder_->memory()); }
  uint64_t holds() override { return decoder_->memory().bytes(); }
  void add_memory(Charge more) override {
    decoder_->add_memory(std::move(more));
  }

  const std::shared_ptr<StreamedFile>& file() const { return file_; }

 private:
  void start() override {
    if (!file_) file_ = files_->create();
  }

  size_t take(std::string_view bytes) override {
    if (!flush_head()) return 0;
    if (decided_) return put(bytes);
    // The first bytes are held until they tell whether to decode.
    const size_t n = std::min(bytes.size(), kMagicBytes - head_.size());
    head_.append(bytes.substr(0, n));
    if (head_.size() == kMagicBytes) decide();
    return n;
  }

  bool finish_body() override {
    if (!decided_) decide();
    if (!flush_head()) return false;
    if (!stopped() && decoder_) keep(decoder_->finish(*this));
    if (!stopped()) static_cast<void>(file_->close());
    return true;
  }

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

  void decide() {
    decided_ = true;
    if (document_.decompress &&
        (!document_.only_zstd || starts_with_zstd_frame(head_))) {
      new_decoder(budget_->limit());
    }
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

  const StreamedDocument document_;
  bool decided_ = false;
  std::string head_;
};

// The documents of a filing's tar archive, member by member, as
// extract_submission makes them from the archive held whole.
class SubmissionMaker final : public Consumer, TarStreamSink {
 public:
  SubmissionMaker(const JobContext& ctx, Job job)
      : Consumer(ctx),
        job_(std::move(job)),
        decompress_(ctx.decompress),
        reader_(empty_allowance(*ctx.budget)) {}

  std::vector<DownloadItem> take_items() { return std::move(items_); }

  bool disk_failed() const override { return !disk_.ok(); }
  uint64_t wanted_more() override { return more_wanted(waiting()); }
  uint64_t holds() override {
    return reader_.memory().bytes() +
           (decoder_ ? decoder_->memory().bytes() : 0);
  }
  void add_memory(Charge more) override {
    if (decoder_waits()) {
      decoder_->add_memory(std::move(more));
    } else {
      reader_.add_memory(std::move(more));
    }
  }

 private:
  size_t take(std::string_view bytes) override {
    Result<size_t> fed = reader_.feed(bytes, *this);
    if (!fed.ok()) {
      keep(std::move(fed).error());
      return 0;
    }
    return *fed;
  }

  bool finish_body() override {
    keep(reader_.finish());
    return true;
  }

  Status begin(const TarMemberHead& member) override {
    document_ =
        submission_document(job_, member.type, member.path, decompress_);
    if (!document_) return {};
    file_ = files_->create();
    if (!file_->failure().ok()) return disk(file_->failure());
    if (document_->decompress) {
      // The documents of a filing together may not pass the budget, as
      // when they are held whole.
      const uint64_t limit = budget_->limit();
      new_decoder(limit - std::min(limit, decoded_));
    }
    return {};
  }

  Result<size_t> data(std::string_view piece) override {
    if (!document_) return piece.size();
    if (!decoder_) {
      if (Status s = file_->append(piece); !s.ok()) return disk(s).error();
      return piece.size();
    }
    Result<size_t> fed = decoder_->feed(piece, *this);
    if (!fed.ok() && !file_->failure().ok()) {
      return disk(file_->failure()).error();
    }
    return fed;
  }

  Status end() override {
    if (!document_) return {};
    if (decoder_) {
      if (Status s = decoder_->finish(*this); !s.ok()) {
        if (!file_->failure().ok()) return disk(file_->failure());
        return s;
      }
      decoded_ += decoder_->decoded();
      decoder_.reset();
    }
    if (Status s = file_->close(); !s.ok()) return disk(s);
    items_.push_back({std::move(document_->name), Buffer(), std::move(file_)});
    document_.reset();
    return {};
  }

  Status disk(Status failure) {
    disk_ = failure;
    // The document the disk failed to take ends the run where the output
    // takes it over.
    items_.clear();
    items_.push_back({document_->name, Buffer(), std::move(file_)});
    return failure;
  }

  bool decoder_waits() {
    return decoder_ && more_wanted(decoder_->memory()) > 0;
  }
  const Charge& waiting() {
    return decoder_waits() ? decoder_->memory() : reader_.memory();
  }

  const Job job_;
  const bool decompress_;
  TarStreamReader reader_;
  std::optional<SubmissionDocument> document_;
  uint64_t decoded_ = 0;
  Status disk_;
  std::vector<DownloadItem> items_;
};

// Feeds `pieces` from `*at` on to `consumer` on the pool, once `room` is
// added to what it holds; `last`: the body ends with them. Where the consumer
// stops to wait for room, moves `*at` there and wants what it lacks.
asio::awaitable<Budgeted<void>> feed(const JobContext& ctx,
                                     std::shared_ptr<Consumer> consumer,
                                     std::vector<Buffer> pieces, Position* at,
                                     bool last, Charge room) {
  if (room.bytes() > 0) consumer->add_memory(std::move(room));
  auto work = [consumer, pieces = std::move(pieces), from = *at,
               last]() -> Result<std::optional<Position>> {
    return consumer->feed(pieces, from, last);
  };
  Result<std::optional<Position>> fed =
      co_await run_blocking(*ctx.limiter, *ctx.pool, std::move(work));
  if (!fed.ok()) co_return std::move(fed).error();
  if (!*fed) co_return Budgeted<void>(Status(), 0);
  *at = **fed;
  // It stopped for room, which a Budgeted tells by wanting at least a byte.
  co_return Budgeted<void>(Status(),
                           std::max<uint64_t>(consumer->wanted_more(), 1));
}

// Reads `stream` to its end into `consumer`, waiting for room as it asks
// (retry_while_no_room: it keeps what it holds, and no room ever is the
// body's fault); resolves to the body's size, or to the stream's error. A
// consumer that stopped on a bad body still reads the body for the stream's
// verdict; one whose disk failed reads no further.
asio::awaitable<Result<uint64_t>> consume(const JobContext& ctx,
                                          BodyStream& stream,
                                          std::shared_ptr<Consumer> consumer) {
  uint64_t body_bytes = 0;
  for (bool last = false; !last && !consumer->disk_failed();) {
    Result<std::vector<Buffer>> got = co_await stream.next();
    if (!got.ok()) co_return std::move(got).error();
    last = got->empty();
    for (const Buffer& piece : *got) body_bytes += piece.size();
    if (consumer->stopped()) continue;
    Position at;
    auto attempt = [&](Charge room) {
      return feed(ctx, consumer, *got, &at, last, std::move(room));
    };
    auto next = [&](uint64_t, uint64_t wanted) -> std::optional<RoomWait> {
      return RoomWait{wanted, consumer->holds() + stream.held()};
    };
    auto give_up = [&](Status, Error error) -> Status {
      consumer->set_fault(std::move(error));
      return {};
    };
    Status fed = co_await retry_while_no_room<void>(
        *ctx.budget, Charge(), std::move(attempt), std::move(next),
        std::move(give_up));
    if (!fed.ok()) co_return std::move(fed).error();
  }
  co_return body_bytes;
}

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
  auto maker = std::make_shared<DocumentMaker>(ctx, std::move(document));
  Result<uint64_t> read = co_await consume(ctx, *stream, maker);
  if (!read.ok()) co_return std::move(read).error();
  if (maker->disk_failed()) co_return maker->file();
  if (body_size && *read != *body_size) co_return wrong_range_length(url);
  if (maker->fault()) co_return *maker->fault();
  co_return maker->file();
}

asio::awaitable<Result<std::vector<DownloadItem>>> stream_submission(
    const JobContext& ctx, std::shared_ptr<BodyStream> stream, Job job) {
  auto maker = std::make_shared<SubmissionMaker>(ctx, std::move(job));
  Result<uint64_t> read = co_await consume(ctx, *stream, maker);
  if (!read.ok()) co_return std::move(read).error();
  if (!maker->disk_failed() && maker->fault()) co_return *maker->fault();
  co_return maker->take_items();
}

}  // namespace ad
