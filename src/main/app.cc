#include "main/app.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "async/run_blocking.h"
#include "base/debug_quote.h"
#include "filing/process_job.h"
#include "http/curl_http_client.h"
#include "main/environment.h"
#include "output/output_sink.h"
#include "run/driver.h"
#include "run/event_writer.h"
#include "run/progress.h"
#include "run/run_stats.h"

namespace ad {

namespace asio = boost::asio;

namespace {

// Descriptors a job in flight may hold at once: its connection, an idle
// one the pool keeps for reuse, and a name lookup's socket pair.
constexpr uint64_t kDescriptorsPerJob = 4;
// Descriptors for everything else: standard streams, the runtime's and the
// client's own, an open document or batch.
constexpr uint64_t kDescriptorsReserved = 64;

// MAX_WORKERS, lowered to what the open-file limit can serve: running out
// of descriptors would fail jobs with errors that blame the server.
uint64_t workers_within_descriptor_limit(uint64_t max_workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return max_workers;
  }
  const uint64_t usable =
      limit.rlim_cur > kDescriptorsReserved + kDescriptorsPerJob
          ? (limit.rlim_cur - kDescriptorsReserved) / kDescriptorsPerJob
          : 1;
  return std::min(max_workers, usable);
}

// The resources every job shares, or the error that ends the run; `client`
// gets the HTTP client for its counts.
Result<std::shared_ptr<JobContext>> make_job_context(
    Settings& s, EnvironmentSettings& env, std::shared_ptr<RateGate> gate,
    const AppSeams& seams, Runtime& runtime,
    std::shared_ptr<CurlHttpClient>& client) {
  auto context = std::make_shared<JobContext>();
  context->endpoints = std::move(env.endpoints);
  context->xbrl_endpoint = std::move(env.xbrl_endpoint);
  context->budget = std::make_shared<MemoryBudget>(
      env.memory_budget.value_or(default_memory_budget()));
  auto made = CurlHttpClient::create(
      {.max_workers = s.max_workers,
       .proxies = std::move(env.proxies),
       .extra_roots = {std::move(env.extra_ca_file), kExtraCaFileVar},
       .time_limit = seams.request_time_limit,
       .memory_budget = context->budget,
       .request_gate = std::move(gate),
       .max_bytes_per_second = env.max_bytes_per_second});
  if (!made) return std::move(made).error();
  client = std::move(*made);
  context->client = client;
  if (env.retries > 0)
    context->retrier = std::make_shared<Retrier>(env.retries);
  context->limiter =
      std::make_shared<Limiter>(s.decomp_workers, "decompression limiter");
  context->pool = &runtime.start_blocking(s.decomp_workers);
  context->api_key = std::move(s.api_key);
  context->mode = s.mode;
  context->decompress = s.decompress;
  return context;
}

// The run's one gate for requests, when their rate is capped or retries
// slow the run down when it is throttled: every job's requests queue at it
// in turn.
std::shared_ptr<RateGate> request_gate(const EnvironmentSettings& env,
                                       const asio::any_io_executor& executor) {
  if (!env.max_requests_per_second && env.retries == 0) return nullptr;
  std::optional<double> cap;
  if (env.max_requests_per_second) {
    cap = static_cast<double>(*env.max_requests_per_second);
  }
  return std::make_shared<RateGate>(
      executor,
      RateGateOptions{.per_second = cap, .adaptive = env.retries > 0});
}

// Writes the summary of a run that began at `began` to `path`.
Status write_summary(const std::string& path, const RunCounters& counters,
                     const JobContext& context, const CurlHttpClient& client,
                     RateGate* gate, const AppSeams& seams,
                     std::chrono::steady_clock::time_point began,
                     const std::string& token) {
  using Seconds = std::chrono::duration<double>;
  RunStats stats{.filings = counters.total,
                 .complete = counters.done - counters.failed - counters.missing,
                 .missing = counters.missing,
                 .failed = counters.failed,
                 .documents = counters.documents,
                 .bytes = counters.bytes,
                 .requests = client.counts().sent,
                 .retries = context.retrier ? context.retrier->made() : 0,
                 .throttled = client.counts().throttled,
                 .paused_seconds = gate ? Seconds(gate->paused()).count() : 0,
                 .syncs = seams.file_system ? seams.file_system->syncs() : 0,
                 .wall_seconds =
                     Seconds(std::chrono::steady_clock::now() - began).count()};
  read_process_usage(stats);
  FileSystem& fs = posix_file_system();
  return write_stats_file(fs, path, stats, token);
}

// Makes every name on the output directory's file system durable, so the
// output directory's own and those of the directories on the way to it.
// Start-up may have made them, or a run that was killed before it synced
// them: a later run that finds them has no other way to know. Every
// directory a run makes is on that file system.
Status sync_output_file_system(const std::string& output_dir, FileSystem& fs) {
  auto dir = fs.open_directory(output_dir);
  Status synced =
      dir.ok() ? (*dir)->sync_file_system() : std::move(dir).error();
  if (!synced) {
    return std::move(synced).error().with_context(
        "syncing the file system of " + debug_quote(output_dir));
  }
  return {};
}

// The sink's commit, on `thread`: its syncs wait for the disk.
asio::awaitable<Result<std::vector<FilingFailure>>> commit_on(
    Limiter& permit, BlockingPool& thread, OutputSink& sink) {
  auto work = [&sink] { return sink.commit(); };
  co_return co_await run_blocking(permit, thread, std::move(work));
}

}  // namespace

asio::awaitable<Status> run_app(std::vector<std::string> args, AppSeams seams,
                                Runtime& runtime) {
  const auto began = std::chrono::steady_clock::now();
  auto settings = run_startup(args, seams.env);
  if (!settings) co_return std::move(settings).error();
  Settings& s = *settings;
  s.max_workers = workers_within_descriptor_limit(s.max_workers);

  auto env = read_environment(seams.env);
  if (!env) co_return std::move(env).error();
  FileSystem& fs = seams.file_system
                       ? static_cast<FileSystem&>(*seams.file_system)
                       : posix_file_system();
  if (env->fsync) {
    if (Status st = sync_output_file_system(s.output_dir, fs); !st) {
      co_return st;
    }
  }
  OutputOptions options{env->fsync, new_run_token(), seams.own_files};
  OutputSink sink =
      s.tar_max_bytes
          ? OutputSink::tar(s.output_dir, *s.tar_max_bytes, options, fs)
          : OutputSink::directory(s.output_dir, options, fs);
  if (Status held = sink.hold(); !held) co_return held;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<RateGate> gate = request_gate(*env, executor);
  std::shared_ptr<CurlHttpClient> client;
  auto context = make_job_context(s, *env, gate, seams, runtime, client);
  if (!context) co_return std::move(context).error();
  (*context)->streamed_files = sink.streamed_files();
  (*context)->stream_above = env->stream_above;
  EventWriter events(seams.events_fd);

  std::shared_ptr<const JobContext> shared = *context;
  // Not a coroutine itself: each job's frame holds its own reference to the
  // shared resources, so abandoned jobs never outlive them.
  JobRunner runner = [shared](Job job) {
    return process_job(std::move(job), shared);
  };
  // Commits get a thread of their own: a sync can take long, and must
  // neither wait for a decompression permit nor hold one up.
  BlockingPool commit_thread(1);
  Limiter commit_permit(1);
  Committer commit = [&](OutputSink& sink) {
    return commit_on(commit_permit, commit_thread, sink);
  };
  RunCounters counters;
  counters.total = s.jobs.size();
  std::optional<ProgressDisplay> display;
  if (env->progress && ::isatty(seams.status_fd)) {
    display.emplace(executor, seams.status_fd, counters);
  }
  Status result = co_await run_jobs(
      std::move(s.jobs), s.max_workers, s.mode, runner,
      RunOutput{sink, events, std::move(commit), &counters}, seams.stop);
  // Gone before the final report.
  if (display) display->finish();
  // Jobs abandoned by a fatal error or a stop may still wait for a permit.
  (*context)->limiter->close();
  (*context)->budget->close();
  if (gate) gate->close();
  if (env->stats_file) {
    Status written =
        write_summary(*env->stats_file, counters, **context, *client,
                      gate.get(), seams, began, options.run_token);
    if (result) result = std::move(written);
  }
  co_return result;
}

}  // namespace ad
