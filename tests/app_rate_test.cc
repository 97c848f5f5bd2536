// The run-wide caps on requests and on body bytes, through the built binary
// against local servers. The caps are rates, so these runs take seconds and
// look at the clock: they check that a cap is never passed (by the
// servers' clock where they can), never how fast a run goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "xbrl_service.h"

namespace ad {
namespace {

using Clock = std::chrono::steady_clock;

class AppRateTest : public testing::ArchiveFixture {
 protected:
  std::string out() const { return work_ / "out"; }

  // A manifest of `n` filings named F0, F1, ...
  std::string jobs(int n) {
    std::string manifest;
    for (int i = 0; i < n; ++i) {
      manifest += testing::job_record("F" + std::to_string(i));
    }
    return write_jobs(manifest);
  }

  // Runs `args` and returns the result with the seconds it took.
  std::pair<testing::ProcessResult, double> timed_run(
      const std::vector<std::string>& args,
      const std::vector<std::string>& env) {
    const Clock::time_point start = Clock::now();
    testing::ProcessResult r = testing::run_downloader(args, env);
    return {r, std::chrono::duration<double>(Clock::now() - start).count()};
  }
};

// The i-th of `times` (seconds, any order, counted from 0) comes at least
// i / rate after the first, less `slack` seconds: no request began ahead of
// its turn.
void expect_paced(std::vector<double> times, double rate, double slack) {
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[0], static_cast<double>(i) / rate - slack)
        << "request " << i << " of " << times.size();
  }
}

// When the servers saw each request begin: the accept of its connection for
// the first on a connection, so that a handshake does not make a request
// look late, and the ones after it early.
std::vector<double> begin_times(
    const std::vector<boost::json::object>& requests) {
  std::vector<double> times;
  for (const auto& request : requests) {
    times.push_back(request.at("began").as_double());
  }
  return times;
}

// What still parts a request's start in the program from the server's
// account of it (scheduling on a busy machine; the first connect of a fresh
// process): half a turn at 20 a second, so a request a turn early fails.
constexpr double kSlack = 0.025;

TEST_F(AppRateTest, RequestsStartNoFasterThanTheCap) {
  constexpr int kFilings = 60;
  for (int i = 0; i < kFilings; ++i) {
    serve(std::string(testing::kDate) + "/F" + std::to_string(i) + ".sgml.zst",
          "sgml " + std::to_string(i));
  }
  std::vector<std::string> env = archive_env();
  env.push_back("VELMARIK_MAX_REQUESTS_PER_SECOND=20");
  // Two filings in flight queue at the gate in turn. (With many, a fresh
  // process prepares all their first requests at once, which on a busy
  // machine can hold up the first request's connect by more than the
  // slack, and the next would look early.)
  auto [r, seconds] = timed_run(
      {"sgml", jobs(kFilings), out(), "2", "2", "false", "none"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), size_t{kFilings});

  // 60 requests at 20 a second: the last at least 59 / 20 s after the first.
  EXPECT_GE(seconds, 2.9);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), size_t{kFilings});
  expect_paced(begin_times(requests), 20, kSlack);
}

TEST_F(AppRateTest, LinkServiceCallsCountAsRequests) {
  constexpr int kFilings = 10;
  auto service = testing::start_xbrl_service();
  serve("objects/facts.json", "{\"facts\":[]}");
  std::vector<std::string> env = archive_env();
  env.push_back("VELMARIK_API_KEY=key");
  env.push_back("VELMARIK_XBRL_ENDPOINT=" +
                testing::xbrl_service_url(
                    *service, 200,
                    "{\"success\":true,\"data\":{\"download_url\":\"" +
                        server_.url("/objects/facts.json") + "\"}}"));
  env.push_back("VELMARIK_MAX_REQUESTS_PER_SECOND=20");
  auto [r, seconds] = timed_run(
      {"xbrl", jobs(kFilings), out(), "4", "2", "false", "none"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), size_t{kFilings});

  // Each filing asks the service, then fetches: 20 requests in all.
  std::vector<double> times = begin_times(server_.requests());
  const std::vector<double> asked =
      begin_times(testing::xbrl_service_requests(*service));
  EXPECT_EQ(times.size(), size_t{kFilings});
  EXPECT_EQ(asked.size(), size_t{kFilings});
  times.insert(times.end(), asked.begin(), asked.end());
  EXPECT_GE(seconds, 19 / 20.0);
  expect_paced(times, 20, kSlack);
}

TEST_F(AppRateTest, BodyBytesStayWithinTheCap) {
  // Three bodies of 1 MB at 1 MB a second, received at once.
  constexpr int kFilings = 3;
  constexpr double kBodyBytes = 1'000'000;
  constexpr double kCap = 1'000'000;
  for (int i = 0; i < kFilings; ++i) {
    std::string body(static_cast<size_t>(kBodyBytes), '\0');
    for (size_t j = 0; j < body.size(); ++j) {
      body[j] = static_cast<char>((j * 7919 + static_cast<size_t>(i)) >> 3);
    }
    serve(std::string(testing::kDate) + "/F" + std::to_string(i) + ".sgml.zst",
          body);
  }
  std::vector<std::string> env = archive_env();
  env.push_back("VELMARIK_MAX_BYTES_PER_SECOND=1000000");
  auto [r, seconds] = timed_run(
      {"sgml", jobs(kFilings), out(), "3", "2", "false", "none"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), size_t{kFilings});

  // Held within 10 %: the 3 MB took at least 3 MB / (1.1 MB/s).
  const double bytes = kBodyBytes * kFilings;
  EXPECT_GE(seconds, bytes / (1.1 * kCap));
  // And the cap does not starve the transfers: a generous bound.
  EXPECT_LE(seconds, 4 * bytes / kCap);
}

}  // namespace
}  // namespace ad
