#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/error.h"
#include "filing/process_job.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// The `Range` road of process_job: fetches bytes `start`..`end` of the
/// job's tar_url, decompresses them in the budget with `ctx.decompress`, and
/// resolves to one item "{filingDate}/{accession}/{name}", where the name is
/// the job's `filename` checked by file_name and given the output name
/// document_output_name makes. A job without `start`, `end` or `filename`
/// fails with "range job is missing {field}" before anything is fetched;
/// fetch, decompression and name errors pass unchanged, the name being looked
/// at only once the range is in hand. Runs on the jobs' executor; `ctx` must
/// outlive the call.
boost::asio::awaitable<Result<std::vector<DownloadItem>>> range_road(
    Job job, const JobContext& ctx);

}  // namespace ad
