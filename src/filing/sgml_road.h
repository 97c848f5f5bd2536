#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/error.h"
#include "filing/process_job.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// The `Sgml` road of process_job: fetches the job's sgml_url whole and
/// resolves to one item. With `ctx.decompress`, an object that begins with a
/// zstd frame is decompressed in the budget (decompress_in_budget) and any
/// object is named "{filingDate}/{accession}.sgml"; other objects are stored
/// as they came. Without, the bytes are kept and named
/// "{filingDate}/{accession}.sgml.zst". Fetch and decompression errors pass
/// unchanged. Runs on the jobs' executor; `ctx` must outlive the call.
boost::asio::awaitable<Result<std::vector<DownloadItem>>> sgml_road(
    Job job, const JobContext& ctx);

}  // namespace ad
