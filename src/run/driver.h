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
#include "run/progress.h"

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

/// Runs `sink.commit()` and resumes the driver with its result. A run hands
/// it to a thread of its own, since a commit waits for the disk and jobs
/// should go on meanwhile; tests may run it inline. The sink is not touched
/// by anyone else until the returned task ends.
using Committer =
    std::function<boost::asio::awaitable<Result<std::vector<FilingFailure>>>(
        OutputSink&)>;

/// Where a run's documents and events go; none of it is owned.
struct RunOutput {
  OutputSink& sink;
  EventWriter& events;
  Committer commit;
  /// Kept up to date for a progress display, when not null; reset as the
  /// run starts.
  RunCounters* counters = nullptr;
};

/// Runs `jobs` in manifest order with at most `max_workers` in flight (a job
/// is in flight until its task ends, and the next one starts then), takes
/// their outcomes in completion order and prints exactly one event per job
/// through `output.events`: complete, missing or error. At the end finishes
/// the sink, then fails with `mode.failed_jobs_error()`, if any, when a job
/// failed.
///
/// Outcomes are handled by groups, as in a database's group commit: every
/// outcome that is ready is taken, its documents staged in the sink
/// (OutputSink::stage), then the sink commits the whole group through
/// `output.commit` while jobs go on and the next group forms, and only then
/// are the group's events printed, in completion order. So a complete
/// event names documents that are whole under their names, durable when
/// the sink's options say so. A filing whose documents the sink refuses
/// (a name it cannot store, at stage or at commit) fails alone, with its
/// error event.
///
/// A failure to stage, commit or print, or to finish the sink, ends the run
/// at once with that error: no event of the group is printed, nor any
/// later one, and jobs in flight are left for the caller to abandon (stop
/// the executor).
///
/// When `stop` (null for none; it must outlive the run) is requested, the
/// driver starts no further job, drops the outcomes not yet taken (no event
/// for them), finishes the sink and returns the result of that; the jobs in
/// flight are left for the caller to abandon. The driver sees a request
/// only where it waits for outcomes, so a group it has taken is committed
/// and printed first.
///
/// Runs on the calling coroutine's executor, which must be single-threaded:
/// the event writer is used without locks.
boost::asio::awaitable<Status> run_jobs(std::vector<Job> jobs,
                                        uint64_t max_workers, Mode mode,
                                        const JobRunner& runner,
                                        RunOutput output,
                                        StopRequest* stop = nullptr);

}  // namespace ad
