#include "filing/submission_road.h"

#include <string>
#include <utility>

#include "fetch/archive_fetch.h"
#include "filing/budgeted_work.h"
#include "filing/stream_document.h"

namespace ad {

namespace {

using Items = std::vector<DownloadItem>;

// One attempt: fetches the filing's archive at `url` and splits it, member
// by member as it arrives when its body streams.
boost::asio::awaitable<Attempted<Items>> fetch_submission(
    const Job& job, const JobContext& ctx, const std::string& url) {
  Attempted<FetchedBody> archive =
      co_await fetch_full(*ctx.client, url, stream_above(ctx));
  if (!archive.result) {
    co_return Attempted<Items>(std::move(archive.result).error(),
                               archive.fault);
  }
  if (archive.result->stream) {
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    auto streaming =
        stream_submission(ctx, std::move(archive.result->stream), job);
    Result<Items> items = co_await std::move(streaming);
    if (!items) co_return streamed_failure<Items>(std::move(items).error());
    co_return std::move(*items);
  }

  Buffer bytes = std::move(archive.result->bytes);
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

}  // namespace

boost::asio::awaitable<Result<Items>> submission_road(Job job,
                                                      const JobContext& ctx) {
  const std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  auto attempt = [&job, &ctx, &url] { return fetch_submission(job, ctx, url); };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto attempts = with_retries<Items>(ctx.retrier.get(), std::move(attempt));
  co_return co_await std::move(attempts);
}

}  // namespace ad
