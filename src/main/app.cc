#include "main/app.h"

#include "output/output_sink.h"
#include "run/driver.h"
#include "run/event_writer.h"

namespace ad {

namespace asio = boost::asio;

asio::awaitable<Status> run_app(std::vector<std::string> args, AppSeams seams,
                                Runtime& runtime) {
  (void)runtime;
  auto settings = run_startup(args, seams.env);
  if (!settings) co_return std::move(settings).error();
  Settings& s = *settings;

  OutputSink sink = s.tar_max_bytes
                        ? OutputSink::tar(s.output_dir, *s.tar_max_bytes)
                        : OutputSink::directory(s.output_dir);
  EventWriter events(seams.events_fd);

  // The archive fetches are not wired in yet: every job reports so.
  JobRunner runner = [mode = s.mode](Job) -> asio::awaitable<JobResult> {
    co_return Error("downloads in " + std::string(mode.name()) +
                    " mode are not available in this build");
  };
  co_return co_await run_jobs(std::move(s.jobs), s.max_workers, s.mode, runner,
                              sink, events);
}

}  // namespace ad
