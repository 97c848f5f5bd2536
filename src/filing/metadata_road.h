#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filing/process_job.h"
#include "format/metadata_size.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// The `Metadata` road of process_job: fetches the head of the job's tar
/// archive "{tar_base_url}/{filingDate}/{accession}.tar" by one byte range,
/// then the first member's content by a second (none for an empty member),
/// and resolves to one item "{filingDate}/{accession}/metadata.json" holding
/// the content as fetched. Fetch and metadata_size errors pass unchanged; a
/// content that is not one JSON document fails with "invalid metadata.json:
/// {url}" over the JSON error. Reads `ctx.client` and `ctx.endpoints`; runs on
/// the job's task, and `ctx` must outlive the call.
boost::asio::awaitable<Result<std::vector<DownloadItem>>> metadata_road(
    Job job, const JobContext& ctx);

}  // namespace ad
