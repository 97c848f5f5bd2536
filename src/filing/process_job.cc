#include "filing/process_job.h"

#include <cstring>

#include "fetch/archive_fetch.h"
#include "filing/budgeted_work.h"
#include "filing/metadata_road.h"
#include "filing/submission_road.h"
#include "filing/xbrl_road.h"
#include "format/decompress.h"
#include "format/names.h"

namespace ad {

namespace asio = boost::asio;

namespace {

using Items = std::vector<DownloadItem>;

constexpr char kZstdMagic[4] = {'\x28', '\xB5', '\x2F', '\xFD'};

bool starts_with_zstd_magic(const Buffer& b) {
  return b.size() >= 4 && std::memcmp(b.data(), kZstdMagic, 4) == 0;
}

asio::awaitable<Result<Items>> sgml_road(Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.sgml_url(job.filingDate, job.accession);
  Result<Buffer> body = co_await get_full(*ctx.client, std::move(url));
  if (!body) co_return std::move(body).error();
  Buffer bytes = std::move(*body);

  std::string document = job.accession + ".sgml.zst";
  if (ctx.decompress) {
    // Objects that are not zstd are stored as they came.
    if (starts_with_zstd_magic(bytes)) {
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

asio::awaitable<Result<Items>> range_road(Job job, const JobContext& ctx) {
  std::string url = ctx.endpoints.tar_url(job.filingDate, job.accession);
  if (!job.start) co_return Error("range job is missing start");
  if (!job.end) co_return Error("range job is missing end");
  if (!job.filename) co_return Error("range job is missing filename");

  Result<Buffer> body =
      co_await get_range(*ctx.client, std::move(url), *job.start, *job.end);
  if (!body) co_return std::move(body).error();
  Buffer bytes = std::move(*body);

  if (ctx.decompress) {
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
       std::move(bytes)});
  co_return items;
}

}  // namespace

asio::awaitable<Result<Buffer>> decompress_in_budget(const JobContext& ctx,
                                                     Buffer input) {
  const uint64_t first = decompressed_size(input.view()).value_or(0);
  const uint64_t held = input.size();
  auto make_work = [&input, &ctx](Charge allowance) {
    return [input, decoders = ctx.decoders,
            allowance = std::move(allowance)]() mutable {
      return Budgeted<Buffer>(decompress(input, allowance, *decoders),
                              allowance);
    };
  };
  co_return co_await run_within_budget<Buffer>(
      *ctx.budget, *ctx.limiter, *ctx.pool, first, held, std::move(make_work));
}

// g++ 12 pairs the inlined allocation of Asio's coroutine frame with the
// frame's own operator delete and warns of a mismatch; both go through
// Asio's frame recycler, so the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<JobOutcome> process_job(
    Job job, std::shared_ptr<const JobContext> context) {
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace ad
