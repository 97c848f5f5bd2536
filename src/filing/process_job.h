#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking_pool.h"
#include "async/limiter.h"
#include "base/error.h"
#include "fetch/archive_urls.h"
#include "fetch/retry.h"
#include "fetch/xbrl_link.h"
#include "format/decoder_contexts.h"
#include "http/http_client.h"
#include "memory/memory_budget.h"
#include "model/download_item.h"
#include "model/job.h"
#include "model/mode.h"
#include "model/outcome.h"
#include "model/streamed_file.h"

// A road is the path one mode's job takes from the archive to its documents:
// what it fetches, which CPU-bound work it runs, what it names the results.
// There is one per mode, each in a file of its own (sgml_road, range_road,
// metadata_road, submission_road, xbrl_road); process_job picks the road and
// they share JobContext and decompress_in_budget.

namespace ad {

/// The size above which a body is streamed unless the run sets another
/// (VELMARIK_STREAM_ABOVE): below it, holding the body whole and decoding
/// it in one call is the faster way.
inline constexpr uint64_t kStreamAboveBytes = 8 * 1024 * 1024;

/// What every job of a run shares. Made once by the run before the first
/// job; jobs hold it by shared_ptr, so it outlives jobs that a fatal error
/// abandons. The client, the limiter, the pool and the decoders synchronise
/// internally; the rest is immutable.
struct JobContext {
  std::shared_ptr<HttpClient> client;
  /// How requests that fail in a way that may pass are sent again; null:
  /// every request is sent once and its failure stands as it is.
  std::shared_ptr<Retrier> retrier;
  std::shared_ptr<Limiter> limiter;
  /// Holds every body and document of the run's jobs.
  std::shared_ptr<MemoryBudget> budget =
      std::make_shared<MemoryBudget>(UINT64_MAX);
  BlockingPool* pool = nullptr;  // the runtime's; outlives every job
  /// Lent to every decompression; work that outlives its job holds it too.
  std::shared_ptr<DecoderContexts> decoders =
      std::make_shared<DecoderContexts>();
  ArchiveEndpoints endpoints;
  XbrlEndpoint xbrl_endpoint;
  /// Present in `Xbrl` mode only. A secret: never put it in an error.
  std::optional<std::string> api_key;
  Mode mode = Mode::Sgml;
  bool decompress = false;
  /// Where documents too big to hold are written (stream_document); null:
  /// every body and document is held whole.
  std::shared_ptr<StreamedFiles> streamed_files;
  /// With `streamed_files`, sgml, range and submission bodies with a larger
  /// Content-Length are streamed.
  uint64_t stream_above = kStreamAboveBytes;
};

/// Decompresses `input` with the run's decoders, on the blocking pool or,
/// when small, on the jobs' thread, within the run's memory budget (see
/// run_within_budget), reserving the output's size up front when the frames
/// record it. Errors as decompress, or the budget's.
boost::asio::awaitable<Result<Buffer>> decompress_in_budget(
    const JobContext& ctx, Buffer input);

/// One job: takes the road of the run's mode, fetches what its mode needs, runs
/// the CPU-bound work through run_within_budget, and resolves to its outcome:
/// complete with the job's documents in write order, missing (`Xbrl` only: the
/// object does not exist), or failed with the first error met (no context
/// added). Writes nothing and prints nothing. Runs on the jobs' executor; any
/// number at once.
boost::asio::awaitable<JobOutcome> process_job(
    Job job, std::shared_ptr<const JobContext> context);

}  // namespace ad
