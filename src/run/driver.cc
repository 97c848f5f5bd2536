#include "run/driver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace ad {

namespace asio = boost::asio;

namespace {

struct Finished {
  std::string label;
  JobOutcome outcome;
};

// Finished jobs queue their outcome here, wake the driver and hand their
// slot on. Shared by the driver and the completion handlers of its jobs, all
// on one thread.
struct Mailbox {
  explicit Mailbox(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<Finished> done;
  asio::steady_timer wake;
  // Frees a finished job's slot and starts the next job in it; empty once
  // the run has returned.
  std::function<void()> free_slot;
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

// One outcome of a group, ready to print once the group is committed.
struct Handled {
  std::string label;
  JobOutcome outcome;  // documents only to tell "missing" from "complete"
  std::vector<std::string> paths;
  uint64_t bytes = 0;  // of the documents
};

// Stages a finished job's documents; the outcome becomes the event to print.
// Fails only with an error that ends the run.
Status stage(uint64_t filing, Finished& finished, OutputSink& sink,
             std::vector<Handled>& group, bool& staged) {
  Handled handled{std::move(finished.label), std::move(finished.outcome), {}};
  if (std::vector<DownloadItem>* items = handled.outcome.documents()) {
    for (const DownloadItem& item : *items) {
      handled.bytes += item.file ? item.file->size() : item.bytes.size();
    }
    Result<FilingPaths> paths = sink.stage(filing, std::move(*items));
    if (!paths.ok()) return std::move(paths).error();
    if (paths->ok()) {
      handled.paths = std::move(**paths);
      staged = staged || !handled.paths.empty();
    } else {
      handled.outcome = std::move(*paths).error();
    }
  }
  group.push_back(std::move(handled));
  return {};
}

Status print(std::vector<Handled>& group, EventWriter& events,
             RunCounters& counters) {
  for (Handled& h : group) {
    Status printed;
    if (const Error* error = h.outcome.error()) {
      ++counters.failed;
      printed = events.error(h.label, *error);
    } else if (h.outcome.is_missing()) {
      ++counters.missing;
      printed = events.missing(h.label);
    } else {
      counters.documents += h.paths.size();
      counters.bytes += h.bytes;
      printed = events.complete(h.paths);
    }
    if (!printed.ok()) return printed;
    ++counters.done;
  }
  return {};
}

// Every outcome that is ready forms the group: taking them all at once keeps
// finished documents from piling up, and shares the commit. Stages them,
// commits the group, then prints its events in completion order. `filings`
// counts the outcomes staged so far in the run.
asio::awaitable<Status> commit_group(std::deque<Finished>& done,
                                     uint64_t& filings, RunOutput& output,
                                     RunCounters& counters) {
  std::vector<Handled> group;
  const uint64_t first = filings;
  bool staged = false;
  while (!done.empty()) {
    Finished finished = std::move(done.front());
    done.pop_front();
    Status st = stage(filings++, finished, output.sink, group, staged);
    if (!st) co_return st;
  }
  if (staged) {
    Result<std::vector<FilingFailure>> failures =
        co_await output.commit(output.sink);
    if (!failures.ok()) co_return std::move(failures).error();
    for (FilingFailure& failure : *failures) {
      group[failure.filing - first].outcome = std::move(failure.error);
    }
  }
  co_return print(group, output.events, counters);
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
                                 RunOutput output, StopRequest* stop) {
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
  RunCounters own_counters;
  RunCounters& counters = output.counters ? *output.counters : own_counters;
  // The counts are this run's, in_flight (which paces the jobs) included.
  counters = RunCounters{.total = jobs.size()};
  uint64_t& in_flight = counters.in_flight;
  size_t next = 0;
  uint64_t filings = 0;

  auto start_jobs = [&] {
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
            if (mailbox->free_slot) mailbox->free_slot();
          });
    }
  };

  // A finished job's slot fetches again at once, not when the driver takes
  // its outcome: while a group commits, which waits for the disk, the jobs
  // that finish meanwhile would otherwise hold every slot idle. Their
  // outcomes wait in the mailbox, their bytes held against the memory
  // budget.
  mailbox->free_slot = [&] {
    --in_flight;
    if (!stop->requested()) start_jobs();
  };
  struct Unhook {
    Mailbox& mailbox;
    ~Unhook() { mailbox.free_slot = nullptr; }
  } unhook{*mailbox};

  start_jobs();
  while (!stop->requested() && (in_flight > 0 || !mailbox->done.empty())) {
    // Let other handlers run, a stop request among them, even when an
    // outcome is ready.
    if (!mailbox->done.empty()) co_await asio::post(ex, asio::use_awaitable);
    while (mailbox->done.empty() && !stop->requested()) {
      mailbox->wake.expires_at(asio::steady_timer::time_point::max());
      co_await mailbox->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stop->requested()) break;

    Status st = co_await commit_group(mailbox->done, filings, output, counters);
    if (!st) co_return st;
  }

  if (Status st = output.sink.finish(); !st) co_return st;
  if (stop->requested()) co_return Status();
  if (std::optional<Error> error = mode.failed_jobs_error();
      counters.failed > 0 && error) {
    co_return std::move(*error);
  }
  co_return Status();
}

}  // namespace ad
