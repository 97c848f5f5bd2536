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

}  // namespace

asio::awaitable<Result<Items>> sgml_road(Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.sgml_url(job.filingDate, job.accession);
  Result<FetchedBody> body =
      co_await fetch_full(*ctx.client, url, stream_above(ctx));
  if (!body) co_return std::move(body).error();
  const std::string document =
      job.accession + (ctx.decompress ? ".sgml" : ".sgml.zst");
  Items items;
  if (body->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    StreamedDocument target{.decompress = ctx.decompress,
                            .only_zstd = true,
                            .body_size = std::nullopt,
                            .url = url};
    auto streaming =
        stream_document(ctx, std::move(body->stream), std::move(target));
    Result<std::shared_ptr<StreamedFile>> file = co_await std::move(streaming);
    if (!file) co_return std::move(file).error();
    items.push_back({join_item_name({job.filingDate, document}), Buffer(),
                     std::move(*file)});
    co_return items;
  }
  Buffer bytes = std::move(body->bytes);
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

}  // namespace ad
