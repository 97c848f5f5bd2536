#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fetch/retry.h"
#include "filing/process_job.h"
#include "http/http_client.h"
#include "model/download_item.h"
#include "model/job.h"
#include "model/streamed_file.h"

namespace ad {

/// What a streamed body becomes.
struct StreamedDocument {
  /// Decode the body's zstd frames (StreamDecompressor); else store it as
  /// it came.
  bool decompress = false;
  /// With `decompress`: decode only a body that begins with a zstd frame of
  /// today's format (starts_with_zstd_frame) and store any other as it came.
  bool only_zstd = false;
  /// The body must hold exactly this many bytes (a range): else
  /// wrong_range_length(url).
  std::optional<uint64_t> body_size;
  std::string url;
};

/// The size above which `ctx` has bodies streamed, or nothing when it
/// holds them all whole (no `streamed_files`).
std::optional<uint64_t> stream_above(const JobContext& ctx);

/// An attempt of a request whose streamed body failed with `error`
/// (stream_document's or stream_submission's failure): when the stream
/// itself failed in a way that may pass (Error::transient), the request is
/// what failed, and it may start over from nothing: the failed attempt
/// left no file and holds no memory. Other failures are not the request's.
template <class T>
Attempted<T> streamed_failure(Error error) {
  std::optional<AttemptFault> fault;
  if (error.transient()) fault = client_fault(error);
  return Attempted<T>(std::move(error), fault);
}

/// Reads `stream` to its end and writes the document it makes to a new file
/// of `ctx.streamed_files`, so that neither the body nor the document is
/// ever held whole: fetching, decoding and writing overlap, and a slow disk
/// or a busy pool holds the transfer back (the stream's window).
///
/// Waiting for bytes holds nothing but the stream's window; each run of
/// pieces is decoded and written on the blocking pool under a permit of
/// `ctx.limiter`. The decoder's buffers and window are held against
/// `ctx.budget` (waiting for room names them and the stream's window as
/// held), and the document may not pass the budget's limit, as a document
/// held whole may not: exceeds_memory_budget, so that a bomb never fills
/// the disk.
///
/// Resolves to the file, closed, holding the whole document; or, when the
/// file could not be written, to the file as far as it got, carrying that
/// failure (which ends the run where the output takes it over), with the
/// rest of the body left unread. Fails, checking in this order, with the
/// stream's error (a body that did not arrive whole), wrong_range_length,
/// then the decoder's error (StreamDecompressor): a body that fails to
/// decode is still read to its end, so that the read failure wins as it
/// does for a body held whole. The failed file is removed. Fails with the
/// limiter's or the pool's error as run_blocking does.
///
/// Await on the jobs' executor; `ctx` must outlive the call and
/// `ctx.streamed_files` must be set.
boost::asio::awaitable<Result<std::shared_ptr<StreamedFile>>> stream_document(
    const JobContext& ctx, std::shared_ptr<BodyStream> stream,
    StreamedDocument document);

/// As stream_document, for a filing's tar archive: splits it member by
/// member as it arrives, each document written to a file of its own, and
/// resolves to the documents extract_submission would make from the
/// archive held whole, in archive order, each in its `file`; or to the
/// failure extract_submission would give, the stream's error first. The
/// decoded documents of the filing together may not pass the budget's
/// limit. When the disk fails, resolves to the one document it failed to
/// take, carrying that failure. `job` gives filingDate and accession.
boost::asio::awaitable<Result<std::vector<DownloadItem>>> stream_submission(
    const JobContext& ctx, std::shared_ptr<BodyStream> stream, Job job);

}  // namespace ad
