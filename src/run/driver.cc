#include "run/driver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <memory>

namespace ad {

namespace asio = boost::asio;

namespace {

struct Finished {
  std::string label;
  JobOutcome outcome;
};

// Finished jobs queue their outcome here and wake the driver. Shared by the
// driver and the completion handlers of its jobs, all on one thread.
struct Mailbox {
  explicit Mailbox(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<Finished> done;
  asio::steady_timer wake;
};

JobOutcome from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error(std::string("job aborted: ") + e.what());
  } catch (...) {
    return Error("job aborted");
  }
}

// Writes a finished job's documents and prints its event.
Status handle_outcome(Finished& finished, OutputSink& sink, EventWriter& events,
                      bool& any_failed) {
  auto fail = [&](const Error& error) {
    any_failed = true;
    return events.error(finished.label, error);
  };
  if (const Error* error = finished.outcome.error()) return fail(*error);
  if (finished.outcome.is_missing()) return events.missing(finished.label);
  std::vector<DownloadItem>& items = *finished.outcome.documents();
  // A name the sink refuses fails the job before any of it is stored.
  for (const DownloadItem& item : items) {
    if (Status s = sink.check(item); !s.ok()) return fail(s.error());
  }
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (DownloadItem& item : items) {
    auto path = sink.write(std::move(item));
    if (!path) return std::move(path).error();
    paths.push_back(std::move(*path));
  }
  return events.complete(paths);
}

}  // namespace

std::string job_label(const Job& job) {
  return "filing_date=" + job.filingDate + " accession=" + job.accession;
}

void StopRequest::request(int signal) {
  if (signal_ == 0) signal_ = signal;
  if (wake_) wake_();
}

asio::awaitable<Status> run_jobs(std::vector<Job> jobs, uint64_t max_workers,
                                 Mode mode, const JobRunner& runner,
                                 OutputSink& sink, EventWriter& events,
                                 StopRequest* stop) {
  auto ex = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<Mailbox>(ex);
  StopRequest no_stop;
  if (!stop) stop = &no_stop;
  stop->on_request([mailbox] { mailbox->wake.cancel(); });
  // The wake-up belongs to this run: forget it however the run ends.
  struct Forget {
    StopRequest* stop;
    ~Forget() { stop->on_request(nullptr); }
  } forget{stop};
  bool any_failed = false;
  size_t next = 0;
  uint64_t in_flight = 0;

  while (!stop->requested() && (next < jobs.size() || in_flight > 0)) {
    while (in_flight < max_workers && next < jobs.size()) {
      Job job = std::move(jobs[next++]);
      std::string label = job_label(job);
      ++in_flight;
      asio::co_spawn(
          ex, runner(std::move(job)),
          [mailbox, label = std::move(label)](std::exception_ptr ep,
                                              JobOutcome outcome) mutable {
            if (ep) outcome = from_exception(ep);
            mailbox->done.push_back({std::move(label), std::move(outcome)});
            mailbox->wake.cancel();
          });
    }
    // Let other handlers run, a stop request among them, even when an
    // outcome is ready.
    if (!mailbox->done.empty()) co_await asio::post(ex, asio::use_awaitable);
    while (mailbox->done.empty() && !stop->requested()) {
      mailbox->wake.expires_at(asio::steady_timer::time_point::max());
      co_await mailbox->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stop->requested()) break;
    // Every outcome that is ready, in one turn: taking one per turn let
    // finished jobs' documents pile up behind the other handlers.
    while (!mailbox->done.empty()) {
      Finished finished = std::move(mailbox->done.front());
      mailbox->done.pop_front();
      --in_flight;
      Status st = handle_outcome(finished, sink, events, any_failed);
      if (!st) co_return st;
    }
  }

  if (Status st = sink.finish(); !st) co_return st;
  if (stop->requested()) co_return Status();
  if (std::optional<Error> error = mode.failed_jobs_error();
      any_failed && error) {
    co_return std::move(*error);
  }
  co_return Status();
}

}  // namespace ad
