#include "filing/sgml_road.h"

#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "format/decompress.h"
#include "format/names.h"

namespace ad {

namespace asio = boost::asio;

namespace {

using Items = std::vector<DownloadItem>;

}  // namespace

asio::awaitable<Result<Items>> sgml_road(Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.sgml_url(job.filingDate, job.accession);
  Result<Buffer> body = co_await get_full(*ctx.client, std::move(url));
  if (!body) co_return std::move(body).error();
  Buffer bytes = std::move(*body);

  std::string document = job.accession + ".sgml.zst";
  if (ctx.decompress) {
    // Objects that are not zstd are stored as they came.
    if (starts_with_zstd_frame(bytes.view())) {
      Result<Buffer> plain =
          co_await decompress_in_budget(ctx, std::move(bytes));
      if (!plain) co_return std::move(plain).error();
      bytes = std::move(*plain);
    }
    document = job.accession + ".sgml";
  }
  Items items;
  items.push_back(
      {join_item_name({job.filingDate, document}), std::move(bytes)});
  co_return items;
}

}  // namespace ad
