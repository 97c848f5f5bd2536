// Entry point: builds the runtime, runs the app on it, maps the result to
// the exit status, or ends by the signal that stopped the run.

#include <signal.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/fs.h"
#include "main/app.h"
#include "main/help.h"
#include "main/runtime.h"
#include "main/termination_signals.h"
#include "output/file_system.h"
#include "output/own_files.h"
#include "run/driver.h"

namespace {

// Prints the text that --help or --version asked for; a write error ends
// the program as any failure does.
int print_info(ad::Request request, const std::string& program) {
  const std::string text = request == ad::Request::kHelp
                               ? ad::help_text(program)
                               : ad::version_text();
  ad::Status written = ad::write_all(1, text);
  if (written) return 0;
  std::string report = written.error().report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must surface as a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (ad::Request request = ad::request_of(args);
      request != ad::Request::kRun) {
    return print_info(request, args[0]);
  }
  ad::reserve_standard_fds();
  ad::raise_open_file_limit();
  ad::keep_freed_memory();

  // Outlives the runtime, whose end may destroy jobs that hold files of it.
  ad::SyncCountingFileSystem file_system(ad::posix_file_system());
  auto runtime = ad::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 runtime.error().joined().c_str());
    return 101;
  }
  // Termination requests stop the run at the driver's next wait, so that
  // no document is left half written; the files the run made and did not
  // put in place go before the process ends by the signal.
  ad::StopRequest stop;
  auto own_files = std::make_shared<ad::OwnFiles>(ad::posix_file_system());
  auto signals = ad::TerminationSignals::install(
      {.on_signal =
           [&io = (*runtime)->io(), &stop](int sig) {
             boost::asio::post(io, [&stop, sig] { stop.request(sig); });
           },
       .on_force = [own_files] { own_files->remove_all(); }});
  if (!signals) {
    std::string report = signals.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }

  ad::AppSeams seams{ad::process_env(), 1};
#ifdef AD_TEST_TIME_LIMIT_MS
  // A build for the tests only, which watch the time limit run out.
  seams.request_time_limit = std::chrono::milliseconds(AD_TEST_TIME_LIMIT_MS);
#endif
  seams.stop = &stop;
  seams.own_files = own_files;
  seams.file_system = &file_system;
  ad::Status result = (*runtime)->block_on(
      ad::run_app(std::move(args), std::move(seams), **runtime));
  (*runtime)->shutdown();
  // What abandoned jobs and a run that stopped early left: streamed files,
  // staged ones, the lock file.
  own_files->remove_all();

  if (!result) {
    std::string report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
  }
  // End by the first signal, so that the parent sees why the run ended;
  // one that comes from here on ends the process by itself.
  if (int sig = (*signals)->end(); sig != 0) return 128 + sig;
  return result ? 0 : 1;
}
