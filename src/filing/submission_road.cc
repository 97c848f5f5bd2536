#include "filing/submission_road.h"

#include <string>
#include <utility>

#include "filing/run_blocking.h"

namespace ad {

namespace {

using Items = std::vector<DownloadItem>;

}  // namespace

boost::asio::awaitable<Result<Items>> submission_road(Job job,
                                                      const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_base_url + "/" + job.filingDate + "/" +
                    job.accession + ".tar";
  Result<Buffer> archive = co_await get_full(*ctx.client, std::move(url));
  if (!archive) co_return std::move(archive).error();

  // Built as a named object: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  auto work = [job = std::move(job), bytes = std::move(*archive),
               decompress = ctx.decompress]() mutable {
    return extract_submission(std::move(job), std::move(bytes), decompress);
  };
  co_return co_await run_blocking(*ctx.limiter, *ctx.pool, std::move(work));
}

}  // namespace ad
