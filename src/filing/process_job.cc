/*
 * Picks the road for the run's mode and holds the decompression step that roads share. process_job
 * only dispatches: the chosen road's result becomes the job's outcome as it is.
 */
#include "filing/process_job.h"

#include "filing/budgeted_work.h"
#include "filing/metadata_road.h"
#include "filing/range_road.h"
#include "filing/sgml_road.h"
#include "filing/submission_road.h"
#include "filing/xbrl_road.h"
#include "format/decompress.h"

namespace ad {

namespace asio = boost::asio;

asio::awaitable<Result<Buffer>> decompress_in_budget(const JobContext& ctx,
                                                     Buffer input) {
  // 0 stands for a size the frames do not give, which sends the work to the pool. A 10 KiB input
  // that records 200 KiB is decoded inline, one that records 2 MiB is not.
  const uint64_t first = decompressed_size(input.view()).value_or(0);
  const uint64_t held = input.size();
  auto make_work = [&input, &ctx](Charge allowance) {
    // `input` is captured by copy, not moved, because make_work is called again when an attempt
    // runs out of room.
    return [input, decoders = ctx.decoders,
            allowance = std::move(allowance)]() mutable {
      return Budgeted<Buffer>(decompress(input, allowance, *decoders),
                              allowance);
    };
  };
  co_return co_await run_within_budget<Buffer>(
      *ctx.budget, *ctx.limiter, *ctx.pool, first, held, std::move(make_work));
}

asio::awaitable<JobOutcome> process_job(
    Job job, std::shared_ptr<const JobContext> context) {
  // `context` stays in this coroutine's frame, so the reference is valid until the road has
  // finished.
  const JobContext& ctx = *context;
  switch (ctx.mode) {
    case Mode::Sgml:
      co_return co_await sgml_road(std::move(job), ctx);
    case Mode::Range:
      co_return co_await range_road(std::move(job), ctx);
    case Mode::Metadata:
      co_return co_await metadata_road(std::move(job), ctx);
    case Mode::Submission:
      co_return co_await submission_road(std::move(job), ctx);
    case Mode::Xbrl: {
      // Named, not a temporary of the co_await: see async/run_blocking.h.
      XbrlEndpoint endpoint = ctx.xbrl_endpoint;
      co_return co_await xbrl_road(std::move(job), ctx, std::move(endpoint));
    }
  }
  co_return Error("unknown download mode");
}

}  // namespace ad
