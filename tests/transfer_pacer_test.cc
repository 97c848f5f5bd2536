#include "http/transfer_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ad {
namespace {

using Clock = TransferPacer::Clock;
using std::chrono::milliseconds;

// Transfers that always have a chunk to deliver, driven as the network
// loop drives them: resume the due ones, let each running one deliver a
// chunk, then wait (rounded up to the millisecond) until the next is due.
struct Simulated {
  std::vector<uint64_t> delivered;  // chunks, per transfer
  Clock::duration took{};
  uint64_t most_ahead_of_the_rate = 0;  // bytes
  // The fewest chunks a transfer had when the first one was done.
  uint64_t least_when_first_done = 0;
};

Simulated simulate(uint64_t rate, size_t chunk, int transfers,
                   uint64_t chunks) {
  const Clock::time_point start{};
  Clock::time_point now = start;
  TransferPacer pacer(rate, now);
  Simulated run;
  run.delivered.assign(transfers, 0);
  std::vector<bool> paused(transfers, false);
  uint64_t total = 0;
  auto deliver = [&](int id) {
    ++run.delivered[id];
    total += chunk;
    const double allowed =
        std::chrono::duration<double>(now - start).count() * rate;
    if (total > allowed) {
      run.most_ahead_of_the_rate = std::max(
          run.most_ahead_of_the_rate, total - static_cast<uint64_t>(allowed));
    }
    if (run.delivered[id] == chunks && run.least_when_first_done == 0) {
      run.least_when_first_done =
          *std::min_element(run.delivered.begin(), run.delivered.end());
    }
  };
  const uint64_t goal = chunks * transfers;
  while (total < goal * chunk) {
    while (auto id = pacer.resume_due(now)) {
      // The chunk it was paused on comes again, and is taken.
      EXPECT_TRUE(pacer.admit(*id, chunk, now));
      deliver(static_cast<int>(*id));
      paused[*id] = false;
      pacer.end_resume();
    }
    for (int id = 0; id < transfers; ++id) {
      if (paused[id] || run.delivered[id] == chunks) continue;
      if (pacer.admit(id, chunk, now)) {
        deliver(id);
      } else {
        paused[id] = true;
      }
    }
    std::optional<Clock::duration> due = pacer.until_due(now);
    if (!due) continue;
    now += std::chrono::ceil<milliseconds>(*due);
  }
  run.took = now - start;
  return run;
}

TEST(TransferPacerTest, HoldsAllTransfersTogetherToTheRate) {
  struct Case {
    uint64_t rate;
    size_t chunk;
    int transfers;
    uint64_t chunks;
  };
  const Case cases[] = {
      // 1 MB/s, three transfers of 16 KiB reads: 3 s of data.
      {1'000'000, 16384, 3, 61},
      // A cap below one read a second: every read goes into debt.
      {1'000, 16384, 2, 3},
      // A fast cap with many transfers.
      {100'000'000, 16384, 64, 300},
  };
  for (const Case& c : cases) {
    const Simulated run = simulate(c.rate, c.chunk, c.transfers, c.chunks);
    const double bytes = static_cast<double>(c.chunk) * c.transfers * c.chunks;
    const double seconds = std::chrono::duration<double>(run.took).count();
    // Never ahead of the rate by more than the bucket (20 ms worth) and one
    // read taken into debt.
    EXPECT_LE(run.most_ahead_of_the_rate,
              std::max<uint64_t>(c.rate / 50, 1) + c.chunk)
        << c.rate;
    // The whole took what the rate allows, less that one head start.
    EXPECT_GE(seconds, (bytes - c.rate / 50.0 - c.chunk) / c.rate) << c.rate;
    // Not slower than the rate by more than the millisecond of the loop's
    // waits, per wait.
    EXPECT_LE(seconds, bytes / c.rate * 1.05 + 0.01) << c.rate;
    // First paused, first resumed: each transfer gets its share. (Which
    // of the transfers resumed together reads first is the engine's
    // order, so shares are near, not equal.)
    EXPECT_GE(run.least_when_first_done, c.chunks * 8 / 10) << c.rate;
  }
}

TEST(TransferPacerTest, AForgottenTransferLeavesTheQueue) {
  const Clock::time_point start{};
  TransferPacer pacer(1000, start);
  EXPECT_TRUE(pacer.admit(1, 20, start));  // the bucket's 20 bytes
  EXPECT_FALSE(pacer.admit(2, 500, start));
  EXPECT_FALSE(pacer.admit(3, 10, start));
  EXPECT_FALSE(pacer.admit(1, 10, start)) << "behind the paused ones";
  pacer.forget(2);
  EXPECT_EQ(pacer.until_due(start), milliseconds(10));
  const auto later = start + milliseconds(10);
  EXPECT_EQ(pacer.resume_due(later), 3u);
  EXPECT_TRUE(pacer.admit(3, 10, later)) << "let through while resumed";
  pacer.end_resume();
  EXPECT_EQ(pacer.resume_due(later), std::nullopt);
  EXPECT_EQ(pacer.resume_due(later + milliseconds(10)), 1u);
  pacer.end_resume();
  EXPECT_EQ(pacer.until_due(later), std::nullopt);
}

}  // namespace
}  // namespace ad
