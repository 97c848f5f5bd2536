// Entry point: builds the runtime, runs the app on it, maps the result to
// the exit status, or ends by the signal that stopped the run.

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/fs.h"
#include "main/app.h"
#include "main/runtime.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  // A closed standard output must surface as a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  ad::reserve_standard_fds();
  ad::raise_open_file_limit();
  ad::keep_freed_memory();

  auto runtime = ad::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 runtime.error().joined().c_str());
    return 101;
  }

  ad::AppSeams seams{ad::process_env(), 1};
#ifdef AD_TEST_TIME_LIMIT_MS
  // A build for the tests only, which watch the time limit run out.
  seams.request_time_limit = std::chrono::milliseconds(AD_TEST_TIME_LIMIT_MS);
#endif
  ad::StopRequest stop;
  seams.stop = &stop;
  std::vector<std::string> args(argv, argv + argc);
  ad::Status result;
  {
    // Termination requests stop the run at the driver's next wait, so that
    // no document is left half written. One that the parent left ignored
    // (nohup, a background job) stays ignored.
    boost::asio::signal_set signals((*runtime)->io());
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction inherited;
      if (::sigaction(sig, nullptr, &inherited) == 0 &&
          inherited.sa_handler != SIG_IGN) {
        // One that cannot be watched keeps its default action.
        boost::system::error_code ec;
        signals.add(sig, ec);
      }
    }
    signals.async_wait([&stop](const boost::system::error_code& ec, int sig) {
      if (!ec) stop.request(sig);
    });
    result = (*runtime)->block_on(
        ad::run_app(std::move(args), std::move(seams), **runtime));
  }
  (*runtime)->shutdown();

  if (!result) {
    std::string report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
  }
  if (stop.requested()) {
    // End by the same signal, so that the parent sees why the run ended.
    std::signal(stop.signal(), SIG_DFL);
    std::raise(stop.signal());
    return 128 + stop.signal();
  }
  return result ? 0 : 1;
}
