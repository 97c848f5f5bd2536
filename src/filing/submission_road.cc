#include "filing/submission_road.h"

#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "filing/budgeted_work.h"

namespace ad {

namespace {

using Items = std::vector<DownloadItem>;

}  // namespace

boost::asio::awaitable<Result<Items>> submission_road(Job job,
                                                      const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  Result<Buffer> archive = co_await get_full(*ctx.client, std::move(url));
  if (!archive) co_return std::move(archive).error();

  Buffer bytes = std::move(*archive);
  auto make_work = [&job, &bytes, &ctx](Charge allowance) {
    return [job, bytes, decompress = ctx.decompress, decoders = ctx.decoders,
            allowance = std::move(allowance)]() mutable {
      return Budgeted<Items>(
          extract_submission(std::move(job), std::move(bytes), decompress,
                             allowance, *decoders),
          allowance);
    };
  };
  co_return co_await run_within_budget<Items>(*ctx.budget, *ctx.limiter,
                                              *ctx.pool, 0, bytes.size(),
                                              std::move(make_work));
}

}  // namespace ad
