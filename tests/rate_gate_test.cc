#include "async/rate_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ad {
namespace {

namespace asio = boost::asio;

// A clock that moves only when the test moves it.
struct ManualClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  static time_point now() { return current; }
  static inline time_point current{};
};

// A timer on the manual clock: its waits complete when the test fires
// those that are due (fire_due), never by themselves.
class ManualTimer {
 public:
  using clock_type = ManualClock;

  explicit ManualTimer(const asio::any_io_executor& executor)
      : executor_(executor) {}

  void expires_after(ManualClock::duration d) {
    expiry_ = ManualClock::now() + d;
  }
  void async_wait(std::function<void(const boost::system::error_code&)> h) {
    waits().push_back({this, expiry_, executor_, std::move(h)});
  }
  void cancel() {
    complete_if([this](const Wait& w) { return w.timer == this; },
                asio::error::operation_aborted);
  }

  // Completes, on their executors, the waits whose expiry has come.
  static void fire_due() {
    complete_if([](const Wait& w) { return w.expiry <= ManualClock::now(); },
                {});
  }

 private:
  struct Wait {
    ManualTimer* timer;
    ManualClock::time_point expiry;
    asio::any_io_executor executor;
    std::function<void(const boost::system::error_code&)> handler;
  };
  static std::vector<Wait>& waits() {
    static std::vector<Wait> all;
    return all;
  }
  template <class Pred>
  static void complete_if(Pred pred, boost::system::error_code ec) {
    auto& all = waits();
    for (auto it = all.begin(); it != all.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      asio::post(it->executor, [h = std::move(it->handler), ec] { h(ec); });
      it = all.erase(it);
    }
  }

  asio::any_io_executor executor_;
  ManualClock::time_point expiry_{};
};

using std::chrono::milliseconds;
using PacedGate = BasicRateGate<ManualTimer>;

struct Passed {
  int id;
  ManualClock::duration at;  // since the start
  Status status;
};

class RateGateTest : public ::testing::Test {
 protected:
  RateGateTest() { ManualClock::current = ManualClock::time_point{}; }

  // Waiter `id` asks `gate` to pass, now.
  void ask(PacedGate& gate, int id, asio::cancellation_slot slot = {}) {
    auto task = [](PacedGate& gate, int id,
                   std::vector<Passed>& passed) -> asio::awaitable<void> {
      Status s = co_await gate.pass();
      passed.push_back(
          {id, ManualClock::now() - ManualClock::time_point{}, std::move(s)});
    };
    asio::co_spawn(io_, task(gate, id, passed_),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }

  // Runs what is ready and fires the timers that are due, then moves the
  // clock 1 ms, until `limit` has passed.
  void run_for(ManualClock::duration limit) {
    const auto end = ManualClock::current + limit;
    for (;;) {
      ManualTimer::fire_due();
      io_.restart();
      io_.poll();
      if (ManualClock::current >= end) return;
      ManualClock::current += milliseconds(1);
    }
  }

  asio::io_context io_;
  std::vector<Passed> passed_;
};

TEST_F(RateGateTest, PassesOneAtATimeAtTheRateInTheOrderAsked) {
  PacedGate gate(io_.get_executor(), 20);
  for (int id = 0; id < 10; ++id) ask(gate, id);
  run_for(milliseconds(200));
  // Ones that come later, while the first still wait, queue behind them.
  for (int id = 10; id < 12; ++id) ask(gate, id);
  run_for(milliseconds(1000));

  ASSERT_EQ(passed_.size(), 12u);
  for (size_t i = 0; i < passed_.size(); ++i) {
    EXPECT_EQ(passed_[i].id, static_cast<int>(i));
    EXPECT_TRUE(passed_[i].status.ok()) << i;
    // The i-th at i * 50 ms, never before, and within the 1 ms step.
    EXPECT_GE(passed_[i].at, milliseconds(50) * static_cast<int>(i)) << i;
    EXPECT_LE(passed_[i].at,
              milliseconds(50) * static_cast<int>(i) + milliseconds(1))
        << i;
  }
}

TEST_F(RateGateTest, AnIdleGateLetsOneGoAtOnceAndSavesNoMore) {
  PacedGate gate(io_.get_executor(), 10);
  ManualClock::current += std::chrono::seconds(5);
  for (int id = 0; id < 3; ++id) ask(gate, id);
  run_for(milliseconds(500));
  ASSERT_EQ(passed_.size(), 3u);
  const auto start = std::chrono::seconds(5);
  EXPECT_EQ(passed_[0].at, start);
  EXPECT_GE(passed_[1].at, start + milliseconds(100));
  EXPECT_GE(passed_[2].at, start + milliseconds(200));
}

TEST_F(RateGateTest, ACancelledWaiterLeavesAndTheRestKeepTheirOrder) {
  PacedGate gate(io_.get_executor(), 10);
  asio::cancellation_signal cancel;
  ask(gate, 0);
  ask(gate, 1, cancel.slot());
  ask(gate, 2);
  run_for(milliseconds(20));
  cancel.emit(asio::cancellation_type::terminal);
  run_for(milliseconds(500));

  ASSERT_EQ(passed_.size(), 3u);
  EXPECT_EQ(passed_[0].id, 0);
  EXPECT_EQ(passed_[1].id, 1);
  ASSERT_FALSE(passed_[1].status.ok());
  EXPECT_EQ(passed_[1].status.error().message(), "request rate wait cancelled");
  EXPECT_EQ(passed_[2].id, 2);
  EXPECT_TRUE(passed_[2].status.ok());
  EXPECT_GE(passed_[2].at, milliseconds(100));
}

TEST_F(RateGateTest, CloseFailsEveryWaiterNowAndLater) {
  PacedGate gate(io_.get_executor(), 1);
  for (int id = 0; id < 3; ++id) ask(gate, id);
  run_for(milliseconds(10));
  gate.close();
  ask(gate, 3);
  run_for(milliseconds(10));

  ASSERT_EQ(passed_.size(), 4u);
  EXPECT_TRUE(passed_[0].status.ok());
  for (size_t i = 1; i < passed_.size(); ++i) {
    ASSERT_FALSE(passed_[i].status.ok()) << i;
    EXPECT_EQ(passed_[i].status.error().message(), "request rate gate closed");
  }
}

TEST_F(RateGateTest, AThrottledAnswerPausesEveryPassThenSlowsThem) {
  PacedGate gate(io_.get_executor(), RateGateOptions{.adaptive = true});
  // Without a cap, passes go at once.
  for (int id = 0; id < 4; ++id) ask(gate, id);
  run_for(milliseconds(1));
  ASSERT_EQ(passed_.size(), 4u);
  EXPECT_EQ(passed_[3].at, milliseconds(0));

  // The fourth was throttled with a pause of 2 s: nobody passes till then,
  // and then at half the rate of the four that went in the last second.
  gate.answered(ManualClock::time_point{}, true, std::chrono::seconds(2));
  for (int id = 4; id < 7; ++id) ask(gate, id);
  run_for(milliseconds(3500));
  ASSERT_EQ(passed_.size(), 7u);
  EXPECT_EQ(passed_[4].at, milliseconds(2001));  // the first 1 ms step after
  EXPECT_GE(passed_[5].at, passed_[4].at + milliseconds(500));
  EXPECT_GE(passed_[6].at, passed_[5].at + milliseconds(500));
  EXPECT_EQ(gate.paused(), std::chrono::seconds(2));

  // An answer to a request passed before that lowering changes nothing.
  gate.answered(ManualClock::time_point{}, true, std::nullopt);
  EXPECT_EQ(gate.paused(), std::chrono::seconds(2));
}

TEST_F(RateGateTest, AGateThatIsNotAdaptiveIgnoresAnswers) {
  PacedGate gate(io_.get_executor(), 100);
  gate.answered(ManualClock::time_point{}, true, std::chrono::seconds(10));
  for (int id = 0; id < 3; ++id) ask(gate, id);
  run_for(milliseconds(100));
  ASSERT_EQ(passed_.size(), 3u);
  EXPECT_LE(passed_[2].at, milliseconds(21));
  EXPECT_EQ(gate.paused(), ManualClock::duration::zero());
}

}  // namespace
}  // namespace ad
