#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/job.h"
#include "model/mode.h"
#include "model/outcome.h"
#include "output/output_sink.h"
#include "run/event_writer.h"

namespace ad {

/// Runs one job to its outcome. The returned task runs on the driver's
/// executor; the runner must outlive every task it returned.
using JobRunner = std::function<boost::asio::awaitable<JobOutcome>(Job)>;

/// The label that names a job in its events.
std::string job_label(const Job& job);

/// A request to end a run early, made by whoever watches for one (the entry
/// point, on SIGTERM, SIGINT or SIGHUP) and obeyed by run_jobs at its next
/// wait. Not synchronised: make and read requests on the driver's thread.
class StopRequest {
 public:
  /// Records the request (the first signal number is kept) and wakes the
  /// driver if it waits.
  void request(int signal);
  bool requested() const { return signal_ != 0; }
  /// The signal of the first request; 0 when none was made.
  int signal() const { return signal_; }

  /// For run_jobs: what request() calls to wake it; empty to forget it.
  void on_request(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  int signal_ = 0;
  std::function<void()> wake_;
};

/// Runs `jobs` in manifest order with at most `max_workers` in flight,
/// takes their outcomes in completion order, writes each complete job's
/// documents through `sink` and prints exactly one event per job through
/// `events`: complete, missing or error. At the end finishes the sink, then
/// fails with `mode.failed_jobs_error()`, if any, when a job failed.
///
/// Every name of a job's documents is checked (OutputSink::check) before
/// the first of them is written: a refused name fails that job alone, with
/// its error event and nothing of it stored. A job's event is printed only
/// once all its documents are on disk.
///
/// A failure to write a document or an event, or to finish the sink, ends
/// the run at once with that error: no later event is printed, and jobs in
/// flight are left for the caller to abandon (stop the executor).
///
/// When `stop` (null for none; it must outlive the run) is requested, the
/// driver starts no further job, drops the outcomes not yet handled (no
/// event for them), finishes the sink and returns the result of that; the
/// jobs in flight are left for the caller to abandon. The driver sees a
/// request only where it waits, so a job whose documents it is writing is
/// handled to its event first.
///
/// Runs on the calling coroutine's executor, which must be single-threaded:
/// the sink and the event writer are used without locks.
boost::asio::awaitable<Status> run_jobs(std::vector<Job> jobs,
                                        uint64_t max_workers, Mode mode,
                                        const JobRunner& runner,
                                        OutputSink& sink, EventWriter& events,
                                        StopRequest* stop = nullptr);

}  // namespace ad
