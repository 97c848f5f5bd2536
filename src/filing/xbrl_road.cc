/*
 * Turns one job into one XBRL item in three steps, each of which ends the road early on failure. A
 * download link is obtained for the job's object key, the linked body is fetched whole, and
 * xbrl_item then runs on the pool within the memory budget. The coroutine keeps the job and the
 * fetched object in its own frame, and the pool work gets copies of both.
 */
#include "filing/xbrl_road.h"

#include <optional>
#include <string>
#include <utility>

#include "async/run_blocking.h"
#include "fetch/archive_fetch.h"
#include "filing/budgeted_work.h"
#include "format/decompress.h"
#include "format/json_document.h"
#include "format/names.h"

namespace ad {

namespace asio = boost::asio;

Result<DownloadItem> xbrl_item(Job job, Buffer object, bool decompress,
                               Charge& allowance, DecoderContexts& decoders) {
  std::string extension = "json.zst";
  if (decompress) {
    // Qualified because the bool parameter `decompress` hides the function of that name.
    Result<Buffer> plain = ad::decompress(object, allowance, decoders);
    if (!plain) return std::move(plain).error();
    if (Status json = check_json_document(plain->view()); !json) {
      return std::move(json).error().with_context("invalid XBRL fact JSON");
    }
    object = std::move(*plain);
    extension = "json";
  }
  std::string document = job.accession + "." + extension;
  return DownloadItem{join_item_name({job.filingDate, document}),
                      std::move(object)};
}

asio::awaitable<JobOutcome> xbrl_road(Job job, const JobContext& ctx,
                                      XbrlEndpoint endpoint) {
  std::string key = xbrl_object_key(job.filingDate, job.accession);
  std::string api_key = ctx.api_key.value_or("");
  Result<std::optional<std::string>> link = co_await xbrl_download_url(
      *ctx.client, std::move(endpoint.url), std::move(api_key), std::move(key),
      ctx.retrier.get());
  // Two layers: a failed Result is an error, while a good one holding no string means there is no
  // such object.
  if (!link) co_return std::move(link).error();
  if (!link->has_value()) co_return JobOutcome::missing();

  // get_full adds no header: the key stays with the service.
  std::string url = std::move(**link);
  Result<Buffer> body =
      co_await get_full(*ctx.client, std::move(url), ctx.retrier.get());
  if (!body) co_return std::move(body).error();

  Buffer object = std::move(*body);
  // First guess at the room needed: two frames recording 300 and 200 bytes give 500, but one frame
  // without a recorded size makes it 0.
  const uint64_t first =
      ctx.decompress ? decompressed_size(object.view()).value_or(0) : 0;
  auto make_work = [&job, &object, &ctx](Charge allowance) {
    // Captured by value, so the work can move from its copies while `job` and `object` stay intact
    // for another call, and `decoders` stays alive as long as the work does.
    return [job, object, decompress = ctx.decompress, decoders = ctx.decoders,
            allowance = std::move(allowance)]() mutable {
      return Budgeted<DownloadItem>(xbrl_item(std::move(job), std::move(object),
                                              decompress, allowance, *decoders),
                                    allowance);
    };
  };
  Result<DownloadItem> item = co_await run_within_budget<DownloadItem>(
      *ctx.budget, *ctx.limiter, *ctx.pool, first, object.size(),
      std::move(make_work));
  if (!item) co_return std::move(item).error();
  std::vector<DownloadItem> items;
  items.push_back(std::move(*item));
  co_return items;
}

}  // namespace ad
