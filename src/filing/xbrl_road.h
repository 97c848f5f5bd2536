#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "fetch/archive_urls.h"
#include "fetch/xbrl_link.h"
#include "filing/process_job.h"
#include "memory/charge.h"
#include "model/download_item.h"
#include "model/job.h"
#include "model/outcome.h"

namespace ad {

/// The job's one XBRL item. With `decompress` the object is decompressed
/// (the decompressor's error unchanged), must be one JSON document ("invalid
/// XBRL fact JSON" over the JSON error) and is named
/// "{filingDate}/{accession}.json"; without, the bytes are kept unexamined
/// and named "{filingDate}/{accession}.json.zst". The decompressed bytes
/// draw on `allowance` and `decoders` as decompress says. CPU-bound: call
/// from blocking work (run_blocking or run_inline) only. Any thread; shares
/// only `decoders`.
Result<DownloadItem> xbrl_item(Job job, Buffer object, bool decompress,
                               Charge& allowance, DecoderContexts& decoders);

/// The `Xbrl` road of process_job: asks the service at `endpoint` for a
/// download URL of the job's xbrl_object_key with `ctx.api_key` (absent reads
/// as empty), fetches that URL with get_full (no credentials), and runs
/// xbrl_item through run_blocking. Resolves to complete with one item, to
/// missing (nothing fetched, no permit taken) when the service does not know
/// the object, or to failed with the first error, unchanged. Runs on the job's
/// task; `ctx` must outlive the call.
boost::asio::awaitable<JobOutcome> xbrl_road(Job job, const JobContext& ctx,
                                             XbrlEndpoint endpoint);

}  // namespace ad
