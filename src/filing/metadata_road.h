#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filing/process_job.h"
#include "output/download_item.h"
#include "run/job.h"

namespace ad {

/// The size of the first member of a tar archive, read from `header`, its
/// 512-byte tar header, after checking that the member is "metadata.json"
/// (any directory parts allowed). Only the name and size fields are read.
/// Fails, in this order of checks, with:
/// - "expected a 512-byte tar header";
/// - "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete
///   utf-8 byte sequence from index {i}" for a name (up to its first NUL)
///   that is not UTF-8;
/// - "invalid archive filename: {:?}" when the name has no last component;
/// - "expected metadata.json as the first tar member, got {:?}" (the whole
///   name);
/// - the UTF-8 errors above for the size field;
/// - "cannot parse integer from empty string", "invalid digit found in
///   string" or "number too large to fit in target type" when the size
///   field, stripped of NULs and then of white space at both ends, is not
///   an octal number with at most one leading "+".
/// Pure; any thread.
Result<uint64_t> metadata_size(std::string_view header);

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
