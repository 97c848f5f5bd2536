#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "filing/process_job.h"
#include "format/extract_submission.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// The `Submission` road of process_job: fetches
/// "{tar_base_url}/{filingDate}/{accession}.tar" whole and runs
/// extract_submission on it through run_blocking with `ctx.decompress`.
/// Resolves to its items, or to the fetch's, the gate's or the extraction's
/// error unchanged. Runs on the jobs' executor; `ctx` must outlive the call.
boost::asio::awaitable<Result<std::vector<DownloadItem>>> submission_road(
    Job job, const JobContext& ctx);

}  // namespace ad
