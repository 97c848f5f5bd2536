#include "main/app.h"

#include <sys/resource.h>

#include <algorithm>

#include "filing/process_job.h"
#include "http/curl_http_client.h"
#include "output/output_sink.h"
#include "run/driver.h"
#include "run/event_writer.h"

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

// The resources every job shares, or the error that ends the run.
Result<std::shared_ptr<JobContext>> make_job_context(Settings& s,
                                                     const AppSeams& seams,
                                                     Runtime& runtime) {
  const EnvLookup& env = seams.env;
  auto context = std::make_shared<JobContext>();
  auto endpoints = ArchiveEndpoints::from_env(env);
  if (!endpoints) return std::move(endpoints).error();
  context->endpoints = std::move(*endpoints);
  auto xbrl_endpoint = XbrlEndpoint::from_env(env);
  if (!xbrl_endpoint) return std::move(xbrl_endpoint).error();
  context->xbrl_endpoint = std::move(*xbrl_endpoint);
  auto budget = memory_budget_from_env(env);
  if (!budget) return std::move(budget).error();
  context->budget = std::make_shared<MemoryBudget>(*budget);
  auto client = CurlHttpClient::create(
      {s.max_workers, env, seams.request_time_limit, context->budget});
  if (!client) return std::move(client).error();
  context->client = std::move(*client);
  context->limiter =
      std::make_shared<Limiter>(s.decomp_workers, "decompression limiter");
  context->pool = &runtime.start_blocking(s.decomp_workers);
  context->api_key = std::move(s.api_key);
  context->mode = s.mode;
  context->decompress = s.decompress;
  return context;
}

}  // namespace

asio::awaitable<Status> run_app(std::vector<std::string> args, AppSeams seams,
                                Runtime& runtime) {
  auto settings = run_startup(args, seams.env);
  if (!settings) co_return std::move(settings).error();
  Settings& s = *settings;
  s.max_workers = workers_within_descriptor_limit(s.max_workers);

  OutputSink sink = s.tar_max_bytes
                        ? OutputSink::tar(s.output_dir, *s.tar_max_bytes)
                        : OutputSink::directory(s.output_dir);
  auto context = make_job_context(s, seams, runtime);
  if (!context) co_return std::move(context).error();
  EventWriter events(seams.events_fd);

  std::shared_ptr<const JobContext> shared = *context;
  // Not a coroutine itself: each job's frame holds its own reference to the
  // shared resources, so abandoned jobs never outlive them.
  JobRunner runner = [shared](Job job) {
    return process_job(std::move(job), shared);
  };
  Status result = co_await run_jobs(std::move(s.jobs), s.max_workers, s.mode,
                                    runner, sink, events, seams.stop);
  // Jobs abandoned by a fatal error or a stop may still wait for a permit.
  (*context)->limiter->close();
  (*context)->budget->close();
  co_return result;
}

}  // namespace ad
