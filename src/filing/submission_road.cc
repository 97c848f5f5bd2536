#include "filing/submission_road.h"

#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "filing/budgeted_work.h"
#include "filing/stream_document.h"

namespace ad {

namespace {

using Items = std::vector<DownloadItem>;

}  // namespace

boost::asio::awaitable<Result<Items>> submission_road(Job job,
                                                      const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  Result<FetchedBody> archive =
      co_await fetch_full(*ctx.client, std::move(url), stream_above(ctx));
  if (!archive) co_return std::move(archive).error();
  if (archive->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    auto streaming =
        stream_submission(ctx, std::move(archive->stream), std::move(job));
    co_return co_await std::move(streaming);
  }

  Buffer bytes = std::move(archive->bytes);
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
