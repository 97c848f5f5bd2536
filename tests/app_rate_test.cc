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
// (i - from) / rate after the `from`-th, less `slack` seconds: no request
// reached the server ahead of its turn.
void expect_paced(std::vector<double> times, double rate, size_t from,
                  double slack) {
  std::sort(times.begin(), times.end());
  for (size_t i = from + 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[from],
              static_cast<double>(i - from) / rate - slack)
        << "request " << i << " of " << times.size();
  }
}

std::vector<double> arrival_times(
    const std::vector<boost::json::object>& requests) {
  std::vector<double> times;
  for (const auto& request : requests) {
    times.push_back(request.at("time").as_double());
  }
  return times;
}

// The first request of a run comes on a new connection, and the program and
// the server are cold; later ones reuse warm connections and reach the
// server sooner after they start. The slack allows for that (about 12 ms
// over plain HTTP here), and is half a turn at 20 a second, so a request a
// turn early fails.
constexpr double kSlack = 0.025;

TEST_F(AppRateTest, RequestsStartNoFasterThanTheCap) {
  constexpr int kFilings = 60;
  for (int i = 0; i < kFilings; ++i) {
    serve(std::string(testing::kDate) + "/F" + std::to_string(i) + ".sgml.zst",
          "sgml " + std::to_string(i));
  }
  // Over plain HTTP: a first TLS handshake would reach the server late, as
  // if the next requests came early.
  testing::TestServer plain(archive_.path(), "", "");
  auto [r, seconds] =
      timed_run({"sgml", jobs(kFilings), out(), "8", "2", "false", "none"},
                {"VELMARIK_SGML_BASE_URL=" + plain.url(""),
                 "VELMARIK_MAX_REQUESTS_PER_SECOND=20"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), size_t{kFilings});

  // 60 requests at 20 a second: the last at least 59 / 20 s after the first.
  EXPECT_GE(seconds, 2.9);
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), size_t{kFilings});
  expect_paced(arrival_times(requests), 20, 0, kSlack);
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
  std::vector<double> times = arrival_times(server_.requests());
  const std::vector<double> asked =
      arrival_times(testing::xbrl_service_requests(*service));
  EXPECT_EQ(times.size(), size_t{kFilings});
  EXPECT_EQ(asked.size(), size_t{kFilings});
  times.insert(times.end(), asked.begin(), asked.end());
  EXPECT_GE(seconds, 19 / 20.0);
  // Counted from the second: the first pays the TLS handshake with the
  // service, which later calls do not.
  expect_paced(times, 20, 1, kSlack);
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
