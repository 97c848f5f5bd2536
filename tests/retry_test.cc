// What is retried, how long each wait is, and the loop that sends a request
// again: on a fake sleep that records its waits, never sleeping.

#include "fetch/retry.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fake_retrier.h"
#include "test_server.h"

namespace ad {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryTest, RetriesTheFailuresThatMayPass) {
  for (long status : {408, 429, 500, 502, 503, 504}) {
    EXPECT_TRUE(retryable({.status = status})) << status;
  }
  // Status 0 stands for a fault without an answer: with transient unset as well, nothing suggests
  // that another try would help.
  for (long status : {0, 200, 206, 301, 400, 401, 403, 404, 416, 501, 505}) {
    EXPECT_FALSE(retryable({.status = status})) << status;
  }
  EXPECT_TRUE(retryable({.transient = true}));
  // A body cut short on a 200 answer.
  EXPECT_TRUE(retryable({.transient = true, .status = 200}));
}

TEST(RetryTest, BackoffDoublesWithFullJitterUpToTheCap) {
  struct Case {
    uint64_t retry;
    double unit;
    milliseconds wait;
  };
  // The wait is unit times the smaller of 2^(retry-1) seconds and 30 s, cut to whole milliseconds.
  // Retry 5 gives 16 s * 0.9999 = 15998 ms. The huge retry numbers must reach the cap without
  // overflowing the power of two.
  const Case cases[] = {
      {1, 0, milliseconds(0)},
      {1, 0.5, milliseconds(500)},
      {1, 0.9999, milliseconds(999)},
      {2, 0.9999, milliseconds(1999)},
      {3, 0.5, milliseconds(2000)},
      {5, 0.9999, milliseconds(15998)},
      {6, 0.9999, milliseconds(29997)},  // 32 s, over the cap of 30 s
      {6, 0.5, milliseconds(15000)},
      {100, 0.9999, milliseconds(29997)},
      {UINT64_MAX, 0.5, milliseconds(15000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("retry " + std::to_string(c.retry) + " unit " +
                 std::to_string(c.unit));
    EXPECT_EQ(backoff(c.retry, {.status = 503}, c.unit), c.wait);
  }
}

TEST(RetryTest, RetryAfterSetsTheWaitUpToTheMaximum) {
  struct Case {
    std::optional<seconds> retry_after;
    std::optional<milliseconds> wait;
  };
  // No value means that the request is not to be sent again, as opposed to a wait of zero, which
  // means at once. The limit itself is still accepted. seconds::max() does not fit in 64-bit
  // milliseconds, so it has to be refused before any such conversion.
  const Case cases[] = {
      {seconds(0), milliseconds(0)},
      {seconds(7), milliseconds(7000)},
      {kMaxRetryAfter, kMaxRetryAfter},
      {kMaxRetryAfter + seconds(1), std::nullopt},
      {seconds::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The jitter plays no part, however late the retry.
    for (uint64_t retry : {1, 9}) {
      EXPECT_EQ(
          backoff(retry, {.status = 429, .retry_after = c.retry_after}, 0.9),
          c.wait)
          << c.retry_after->count();
    }
  }
}

TEST(RetryTest, RetryAfterReadsSecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT.
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  // The three date forms of HTTP name the same moment, 30 s after now. A count too large for the
  // type saturates instead of failing, a date already past gives zero, and text that is neither
  // form gives no wait.
  const Case cases[] = {
      {"0", seconds(0)},
      {"120", seconds(120)},
      {"99999999999999999999999", seconds(INT64_MAX)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:50:07 GMT", seconds(30)},
      {"Sun Nov  6 08:50:07 1994", seconds(30)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", seconds(0)},  // gone by
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponseHead head{.status = 429, .headers = {{"Retry-After", c.value}}};
    EXPECT_EQ(retry_after(head, now), c.wait) << c.value;
  }
  HttpResponseHead without;
  without.status = 503;
  EXPECT_EQ(retry_after(without, now), std::nullopt);
  // A fraction of a second still to go counts as a whole one.
  HttpResponseHead head{
      .status = 503,
      .headers = {{"retry-after", "Sun, 06 Nov 1994 08:49:38 GMT"}}};
  // Now is 08:49:37.3 and the date 08:49:38, so 0.7 s remain. Rounding down would send the request
  // too early. The lower-case field name must match as well.
  EXPECT_EQ(retry_after(head, now + milliseconds(300)), seconds(1));
}

TEST(RetryTest, AfterAttemptsEndsTheJoinedMessage) {
  // The joined text runs from the outer context to the cause. The attempt count goes on the end of
  // the cause, so message(), which gives the outer text, stays unchanged.
  Error e = Error("Connection refused").with_context("request failed: u");
  EXPECT_EQ(after_attempts(e, 1).joined(),
            "request failed: u: Connection refused after 1 attempt");
  EXPECT_EQ(after_attempts(e, 4).joined(),
            "request failed: u: Connection refused after 4 attempts");
  EXPECT_EQ(after_attempts(e, 4).message(), "request failed: u");
}

// Attempts that end as `script` says in turn: nothing for success (the
// attempt's number), else the error and its fault.
struct Script {
  // By default a step fails. One with no fault is still a failure, but one that the retry loop
  // cannot judge; success needs fails set to false.
  struct Step {
    std::optional<AttemptFault> fault;
    bool fails = true;
  };
  std::deque<Step> steps;
  int made = 0;

  // Takes one step per call, so the script must hold at least as many steps as attempts are made:
  // front() on an empty deque is undefined.
  asio::awaitable<Attempted<int>> next() {
    const int n = ++made;
    Step step = steps.front();
    steps.pop_front();
    if (!step.fails) co_return n;
    co_return Attempted<int>(Error("attempt " + std::to_string(n) + " failed"),
                             step.fault);
  }
};

Result<int> run(Retrier* retrier, Script& script) {
  // The loop calls this again for each attempt, since an awaitable can be awaited only once.
  // Holding the script by reference is fine because run_task returns only after the whole loop has
  // ended.
  auto attempt = [&script] { return script.next(); };
  return testing::run_task(with_retries<int>(retrier, attempt));
}

const AttemptFault kThrottled{.status = 429};
const AttemptFault kReset{.transient = true};
const AttemptFault kNotFound{.status = 404};

TEST(RetryTest, SendsAgainUntilItPassesWaitingEachTime) {
  std::vector<milliseconds> waits;
  auto retrier = testing::recording_retrier(5, waits);
  Script script{{{kReset}, {kThrottled}, {std::nullopt, false}}};
  Result<int> r = run(retrier.get(), script);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, 3);
  // Half of 1 s, then half of 2 s: the wait depends on the number of the retry, not on the kind of
  // fault.
  EXPECT_EQ(waits, (std::vector{milliseconds(500), milliseconds(1000)}));
  // Counts the retries, not the attempts: three attempts make two.
  EXPECT_EQ(retrier->made(), 2u);
}

TEST(RetryTest, GivesUpAndSaysHowManyAttemptsWereMade) {
  struct Case {
    const char* name;
    std::deque<Script::Step> steps;
    uint64_t retries;
    std::string error;
    size_t waits;
  };
  // The retries are counted beyond the first attempt, so 2 of them allow 3 attempts. The last
  // failure is the one reported, and no wait follows it.
  const Case cases[] = {
      {"retries run out",
       {{kThrottled}, {kReset}, {kThrottled}},
       2,
       "attempt 3 failed after 3 attempts",
       2},
      {"not to be retried",
       {{kReset}, {kNotFound}},
       5,
       "attempt 2 failed after 2 attempts",
       1},
      {"Retry-After beyond the maximum",
       {{AttemptFault{.status = 503,
                      .retry_after = kMaxRetryAfter + seconds(1)}}},
       5,
       "attempt 1 failed after 1 attempt",
       0},
      // No request was made, or the answer came whole and what came after
      // failed: as it stands, untold.
      {"no fault", {{kReset}, {std::nullopt}}, 5, "attempt 2 failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<milliseconds> waits;
    auto retrier = testing::recording_retrier(c.retries, waits);
    Script script{c.steps};
    Result<int> r = run(retrier.get(), script);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().joined(), c.error);
    EXPECT_EQ(waits.size(), c.waits);
    EXPECT_EQ(retrier->made(), c.waits);
    // Nothing left over shows that the loop made every scripted attempt before it gave up.
    EXPECT_TRUE(script.steps.empty());
  }
}

// A 429 would be retried if there were a retrier. With null it is returned after one attempt,
// without the attempt count added to its message.
TEST(RetryTest, WithoutARetrierOneAttemptStandsAsItIs) {
  Script script{{{kThrottled}}};
  Result<int> r = run(nullptr, script);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "attempt 1 failed");
  EXPECT_EQ(script.made, 1);
}

}  // namespace
}  // namespace ad
