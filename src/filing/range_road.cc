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

}  // namespace

asio::awaitable<Result<Items>> range_road(Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  if (!job.start) co_return Error("range job is missing start");
  if (!job.end) co_return Error("range job is missing end");
  if (!job.filename) co_return Error("range job is missing filename");

  Result<FetchedBody> body = co_await fetch_range(*ctx.client, url, *job.start,
                                                  *job.end, stream_above(ctx));
  if (!body) co_return std::move(body).error();
  std::shared_ptr<StreamedFile> file;
  if (body->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    StreamedDocument target{.decompress = ctx.decompress,
                            .only_zstd = false,
                            .body_size = *job.end - *job.start,
                            .url = url};
    auto streaming =
        stream_document(ctx, std::move(body->stream), std::move(target));
    Result<std::shared_ptr<StreamedFile>> streamed =
        co_await std::move(streaming);
    if (!streamed) co_return std::move(streamed).error();
    file = std::move(*streamed);
  }
  Buffer bytes = std::move(body->bytes);
  if (ctx.decompress && !file) {
    Result<Buffer> plain = co_await decompress_in_budget(ctx, std::move(bytes));
    if (!plain) co_return std::move(plain).error();
    bytes = std::move(*plain);
  }

  // The name is looked at only once the range is in hand and decoded.
  Result<std::string> name = file_name(*job.filename);
  if (!name) co_return std::move(name).error();
  Items items;
  items.push_back(
      {join_item_name({job.filingDate, job.accession,
                       document_output_name(*name, ctx.decompress)}),
       std::move(bytes), std::move(file)});
  co_return items;
}

}  // namespace ad
