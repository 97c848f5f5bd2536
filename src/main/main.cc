// Entry point: builds the runtime, runs the app on it, maps the result to
// the exit status.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/fs.h"
#include "main/app.h"
#include "main/runtime.h"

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
  std::vector<std::string> args(argv, argv + argc);
  ad::Status result = (*runtime)->block_on(
      ad::run_app(std::move(args), std::move(seams), **runtime));
  (*runtime)->shutdown();

  if (!result) {
    std::string report = result.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
