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

// No stretch of `times` (seconds, any order) came faster than `rate`: from
// any request to the k-th after it at least (k - 1) / rate, less half a
// turn.
// One turn is given up because a request can begin late at the server (the
// first connect of a fresh process, scheduling on a busy machine), which
// makes the next look early by as much; a gate that lets requests through
// faster than the cap, or all at once, still fails within a few turns.
// Records in the report the span from the first to the last and the least
// lead of the i-th over i / rate after the first (negative: how early the
// earliest looked by that stricter count).
void expect_paced(std::vector<double> times, double rate) {
  std::sort(times.begin(), times.end());
  double least = 0;
  size_t from = 0, to = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    for (size_t j = i + 2; j < times.size(); ++j) {
      const double margin =
          times[j] - times[i] - static_cast<double>(j - i - 1) / rate;
      if (to == 0 || margin < least) {
        least = margin;
        from = i;
        to = j;
      }
    }
  }
  EXPECT_GE(least, -0.5 / rate)
      << "requests " << from << " to " << to << " of " << times.size();
  if (times.size() < 2) return;
  double least_lead = times[1] - times[0] - 1 / rate;
  for (size_t i = 2; i < times.size(); ++i) {
    least_lead = std::min(least_lead,
                          times[i] - times[0] - static_cast<double>(i) / rate);
  }
  ::testing::Test::RecordProperty("server_span_seconds",
                                  std::to_string(times.back() - times[0]));
  ::testing::Test::RecordProperty("least_lead_seconds",
                                  std::to_string(least_lead));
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
  // machine can hold up the first request's connect by more than
  // expect_paced allows, and the next would look early.)
  auto [r, seconds] = timed_run(
      {"sgml", jobs(kFilings), out(), "2", "2", "false", "none"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), size_t{kFilings});

  // 60 requests at 20 a second: the last at least 59 / 20 s after the first.
  RecordProperty("seconds", std::to_string(seconds));
  EXPECT_GE(seconds, 2.9);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), size_t{kFilings});
  expect_paced(begin_times(requests), 20);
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
  // Two servers, each stamping on threads of its own, are further from the
  // program's account than one: turns of a tenth of a second.
  env.push_back("VELMARIK_MAX_REQUESTS_PER_SECOND=10");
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
  EXPECT_GE(seconds, 19 / 10.0);
  expect_paced(times, 10);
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
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("bytes_per_second", std::to_string(bytes / seconds));
  EXPECT_GE(seconds, bytes / (1.1 * kCap));
  // And the cap does not starve the transfers: a generous bound.
  EXPECT_LE(seconds, 4 * bytes / kCap);
}

}  // namespace
}  // namespace ad
