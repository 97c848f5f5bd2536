#include "filing/sgml_road.h"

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

// One attempt: fetches the object at `url` and makes the job's document of
// it, written as it arrives when its body streams.
asio::awaitable<Attempted<Items>> fetch_sgml(const Job& job,
                                             const JobContext& ctx,
                                             const std::string& url) {
  Attempted<FetchedBody> body =
      co_await fetch_full(*ctx.client, url, stream_above(ctx));
  if (!body.result)
    co_return Attempted<Items>(std::move(body.result).error(), body.fault);
  const std::string document =
      job.accession + (ctx.decompress ? ".sgml" : ".sgml.zst");
  Items items;
  if (body.result->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    StreamedDocument target{.decompress = ctx.decompress,
                            .only_zstd = true,
                            .body_size = std::nullopt,
                            .url = url};
    auto streaming =
        stream_document(ctx, std::move(body.result->stream), std::move(target));
    Result<std::shared_ptr<StreamedFile>> file = co_await std::move(streaming);
    if (!file) co_return streamed_failure<Items>(std::move(file).error());
    items.push_back({join_item_name({job.filingDate, document}), Buffer(),
                     std::move(*file)});
    co_return items;
  }
  Buffer bytes = std::move(body.result->bytes);
  if (ctx.decompress) {
    // Objects that are not zstd are stored as they came.
    if (starts_with_zstd_frame(bytes.view())) {
      Result<Buffer> plain =
          co_await decompress_in_budget(ctx, std::move(bytes));
      if (!plain) co_return std::move(plain).error();
      bytes = std::move(*plain);
    }
  }
  items.push_back(
      {join_item_name({job.filingDate, document}), std::move(bytes)});
  co_return items;
}

}  // namespace

asio::awaitable<Result<Items>> sgml_road(Job job, const JobContext& ctx) {
  const std::string url = ctx.endpoints.sgml_url(job.filingDate, job.accession);
  auto attempt = [&job, &ctx, &url] { return fetch_sgml(job, ctx, url); };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto attempts = with_retries<Items>(ctx.retrier.get(), std::move(attempt));
  co_return co_await std::move(attempts);
}

}  // namespace ad
