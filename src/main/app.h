#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/curl_http_client.h"
#include "main/runtime.h"
#include "main/startup.h"
#include "output/own_files.h"
#include "output/sync_counting_file_system.h"

namespace ad {

class StopRequest;

/// The side effects a run reaches the outside world through.
struct AppSeams {
  EnvLookup env;
  /// Where events go; the run does not own it.
  int events_fd = 1;
  /// Where the progress line goes when it is a terminal; not owned.
  int status_fd = 2;
  /// The HTTP client's total time limit per request.
  std::chrono::milliseconds request_time_limit = kRequestTimeLimit;
  /// Ends the run early when requested (see run_jobs); none when null.
  StopRequest* stop = nullptr;
  /// Lists the files the output makes until they are put in place or
  /// removed (OwnFiles), for whoever ends the run early; the output keeps a
  /// list of its own when null.
  std::shared_ptr<OwnFiles> own_files = nullptr;
  /// The file system of the output, counting its syncs for the run's
  /// summary; the system's, uncounted, when null. It must outlive the
  /// runtime: jobs abandoned at the end may hold files that use it.
  SyncCountingFileSystem* file_system = nullptr;
};

/// The whole run: the start-up sequence on `args`, then the output sink,
/// which takes the run's lock file (refusing to share the output with a
/// live run where it may not: OutputSink::hold), the shared resources and
/// the jobs, then the closing of the sink, and, once the jobs ran (to their
/// end, to a fatal error, or to a stop), the run's summary to
/// VELMARIK_STATS_FILE when set (a failure to write it fails a run that had
/// not failed). Returns the run's result (success, or the error the entry
/// point reports).
/// Runs on `runtime.io()`.
boost::asio::awaitable<Status> run_app(std::vector<std::string> args,
                                       AppSeams seams, Runtime& runtime);

}  // namespace ad
