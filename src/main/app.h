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
};

/// The whole run: the start-up sequence on `args`, then the output sink,
/// which takes the run's lock file (refusing to share the output with a
/// live run where it may not: OutputSink::hold), the shared resources and
/// the jobs, then the closing of the sink. Returns
/// the run's result (success, or the error the entry point reports).
/// Runs on `runtime.io()`.
boost::asio::awaitable<Status> run_app(std::vector<std::string> args,
                                       AppSeams seams, Runtime& runtime);

}  // namespace ad
