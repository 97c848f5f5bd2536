#include "filing/range_road.h"

#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "filing/stream_document.h"
#include "format/decompress.h"
#include "format/names.h"

namespace ad {

namespace asio = boost::asio;

namespace {

using Items = std::vector<DownloadItem>;

// The document of a range: its bytes, or the file its streamed body was
// written to.
struct RangeDocument {
  Buffer bytes;
  std::shared_ptr<StreamedFile> file;
};

// One attempt: fetches the job's range of the archive at `url` and decodes
// it, written as it arrives when its body streams.
asio::awaitable<Attempted<RangeDocument>> fetch_document(
    const Job& job, const JobContext& ctx, const std::string& url) {
  Attempted<FetchedBody> body = co_await fetch_range(
      *ctx.client, url, *job.start, *job.end, stream_above(ctx));
  if (!body.result)
    co_return Attempted<RangeDocument>(std::move(body.result).error(),
                                       body.fault);
  if (body.result->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    StreamedDocument target{.decompress = ctx.decompress,
                            .only_zstd = false,
                            .body_size = *job.end - *job.start,
                            .url = url};
    auto streaming =
        stream_document(ctx, std::move(body.result->stream), std::move(target));
    Result<std::shared_ptr<StreamedFile>> streamed =
        co_await std::move(streaming);
    if (!streamed) {
      co_return streamed_failure<RangeDocument>(std::move(streamed).error());
    }
    co_return RangeDocument{Buffer(), std::move(*streamed)};
  }
  Buffer bytes = std::move(body.result->bytes);
  if (ctx.decompress) {
    Result<Buffer> plain = co_await decompress_in_budget(ctx, std::move(bytes));
    if (!plain) co_return std::move(plain).error();
    bytes = std::move(*plain);
  }
  co_return RangeDocument{std::move(bytes), nullptr};
}

}  // namespace

asio::awaitable<Result<Items>> range_road(Job job, const JobContext& ctx) {
  const std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  if (!job.start) co_return Error("range job is missing start");
  if (!job.end) co_return Error("range job is missing end");
  if (!job.filename) co_return Error("range job is missing filename");

  auto attempt = [&job, &ctx, &url] { return fetch_document(job, ctx, url); };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto attempts =
      with_retries<RangeDocument>(ctx.retrier.get(), std::move(attempt));
  Result<RangeDocument> document = co_await std::move(attempts);
  if (!document) co_return std::move(document).error();

  // The name is looked at only once the range is in hand and decoded.
  Result<std::string> name = file_name(*job.filename);
  if (!name) co_return std::move(name).error();
  Items items;
  items.push_back(
      {join_item_name({job.filingDate, job.accession,
                       document_output_name(*name, ctx.decompress)}),
       std::move(document->bytes), std::move(document->file)});
  co_return items;
}

}  // namespace ad
