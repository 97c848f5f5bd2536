/*
 * Checks that work run on a pool thread or inline takes a permit from a shared limiter, hands its
 * result back to the awaiting coroutine and returns the permit however it ends. Most tests hold a
 * first job at a gate on its pool thread, poll the io_context so that the other jobs queue for the
 * permit, then act by closing, cancelling or opening the gate. Polling delivers what is ready
 * without blocking; running to the end comes after the gate is open, since before that it would
 * wait for the held work.
 */
#include "async/run_blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/limiter.h"
#include "async_test_util.h"
#include "base/buffer.h"

namespace ad {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::run_to_end;
using testing::spawn;

// Holds pieces of work until the test opens it. Waiting has a generous
// limit only so that a broken limiter fails the test instead of hanging it.
class Gate {
 public:
  // The flag is set under the mutex so that a thread between its check and its wait cannot miss
  // the wake-up. The gate never shuts again, so later calls of pass() return at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    // The predicate covers both a gate opened beforehand and spurious wake-ups. On a timeout the
    // failure is recorded and the work goes on, so the pool thread still ends.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [this] {
      return open_;
    })) << "gate never opened";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(RunBlockingTest, PassesResultsThroughUnchanged) {
  asio::io_context io;
  BlockingPool pool(4);
  Limiter limiter(2);

  Result<int> value = run_to_end(
      io, run_blocking(limiter, pool, [] { return Result<int>(42); }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  Result<int> failed =
      run_to_end(io, run_blocking(limiter, pool, [] {
                   return Result<int>(
                       Error("Data corruption detected").with_context("outer"));
                 }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"outer", "Data corruption detected"}));

  Status status =
      run_to_end(io, run_blocking(limiter, pool, [] { return Status(); }));
  EXPECT_TRUE(status.ok());

  // Move-only work: the buffer made on the pool thread arrives as it was
  // made, not a copy of it.
  auto owned = std::make_unique<std::string>(1 << 20, 'x');
  // Written on the pool thread and read here only after run_to_end has returned the result, so the
  // two accesses do not overlap.
  const char* made_at = nullptr;
  Result<Buffer> moved = run_to_end(
      io,
      run_blocking(limiter, pool,
                   [&made_at, owned = std::move(owned)]() -> Result<Buffer> {
                     Buffer buffer(std::move(*owned));
                     made_at = buffer.data();
                     return buffer;
                   }));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->size(), 1u << 20);
  EXPECT_EQ(moved->data(), made_at);
  EXPECT_EQ(limiter.available(), 2u);
}

TEST(RunBlockingTest, FailuresGiveThePermitBack) {
  asio::io_context io;
  BlockingPool pool(4);
  Limiter limiter(2);
  struct Case {
    const char* label;
    std::function<Result<int>()> work;
    std::string message;
  };
  // Whatever the work throws must come back as an Error and not escape on the pool thread. A
  // std::exception adds its what() to the message; the thrown 7 has no text to add.
  const Case cases[] = {
      {"error", [] { return Result<int>(Error("bad")); }, "bad"},
      {"std exception",
       []() -> Result<int> { throw std::runtime_error("kaput"); },
       "blocking task failed: kaput"},
      {"other exception", []() -> Result<int> { throw 7; },
       "blocking task failed: unknown exception"},
  };
  // More failures than permits: a leaked permit shows in available().
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      Result<int> got = run_to_end(io, run_blocking(limiter, pool, c.work));
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.message})
          << c.label;
      EXPECT_EQ(limiter.available(), 2u) << c.label;
    }
  }
}

TEST(RunBlockingTest, OnePermitRunsWorkOneAtATimeInRequestOrder) {
  asio::io_context io;
  BlockingPool pool(8);
  Limiter limiter(1);
  Gate first_may_end;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};

  constexpr int kJobs = 8;
  // Sized before the jobs start and never resized, because each job fills in its own element by
  // reference later.
  std::vector<std::optional<Result<int>>> results(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    spawn(io,
          run_blocking(limiter, pool,
                       [&, i] {
                         int now = ++running;
                         most_running = std::max(most_running.load(), now);
                         // Only job 0 waits here. It keeps the single permit until all the others
                         // have queued, so the order seen later is the queue's and not that of
                         // thread start-up.
                         if (i == 0) first_may_end.pass();
                         {
                           std::lock_guard lock(mu);
                           order.push_back(i);
                         }
                         --running;
                         return Result<int>(i);
                       }),
          results[i]);
  }
  // Every job has now asked for the permit; the first holds it.
  io.poll();
  EXPECT_EQ(limiter.available(), 0u);
  first_may_end.open();
  io.run();

  std::vector<int> expected;
  for (int i = 0; i < kJobs; ++i) {
    expected.push_back(i);
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << "job " << i;
    EXPECT_EQ(**results[i], i);
  }
  // The pool has 8 threads, enough to run every job at once, so this order can come only from the
  // limiter.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_running.load(), 1);
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(RunBlockingTest, NeverMoreWorkAtOnceThanPermits) {
  asio::io_context io;
  BlockingPool pool(16);
  constexpr int kPermits = 3;
  constexpr int kJobs = 30;
  Limiter limiter(kPermits);
  Gate all_started;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most_running = 0;

  std::vector<std::optional<Status>> results(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    spawn(io,
          run_blocking(limiter, pool,
                       [&] {
                         {
                           // The inner scope drops the mutex before the gate. If the job kept it
                           // while waiting, the other jobs could not count themselves and the test
                           // thread could not read the count.
                           std::lock_guard lock(mu);
                           most_running = std::max(most_running, ++running);
                           cv.notify_all();
                         }
                         // Work held here counts as running: a limiter that let
                         // more through would show it in most_running.
                         all_started.pass();
                         std::lock_guard lock(mu);
                         --running;
                         return Status();
                       }),
          results[i]);
  }
  io.poll();
  {
    std::unique_lock lock(mu);
    // The work starts on pool threads at its own pace, so the test waits until all three permits
    // are in use before it looks further.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return running == kPermits; }));
  }
  // Gives any job that was wrongly let through the chance to start while the three permitted ones
  // are still held.
  io.poll();
  EXPECT_EQ(limiter.available(), 0u);
  all_started.open();
  io.run();

  // Equality checks both sides: never more than three at once, and all three permits put to use.
  EXPECT_EQ(most_running, kPermits);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << "job " << i;
  }
  EXPECT_EQ(limiter.available(), uint64_t{kPermits});
}

TEST(RunBlockingTest, CloseFailsWaitersAndLaterCalls) {
  asio::io_context io;
  BlockingPool pool(4);
  // The name given here is what the error messages for closing and cancelling begin with.
  Limiter limiter(1, "decompression limiter");
  Gate holder_may_end;
  std::atomic<int> ran{0};
  // Shared by both waiters and the later call. None of them may get a permit, so the count must
  // still be zero at the end.
  auto work = [&] {
    ++ran;
    return Result<int>(1);
  };

  std::optional<Result<int>> holder, waiter1, waiter2;
  spawn(io,
        run_blocking(limiter, pool,
                     [&] {
                       holder_may_end.pass();
                       return Result<int>(0);
                     }),
        holder);
  spawn(io, run_blocking(limiter, pool, work), waiter1);
  spawn(io, run_blocking(limiter, pool, work), waiter2);
  // Runs each coroutine up to its first wait: the holder has handed its work to the pool, and the
  // two others are queued behind it.
  io.poll();
  limiter.close();
  io.poll();
  for (auto* waiter : {&waiter1, &waiter2}) {
    ASSERT_TRUE(waiter->has_value());
    ASSERT_FALSE((*waiter)->ok());
    EXPECT_EQ((*waiter)->error().message(), "decompression limiter closed");
  }

  // Work already holding its permit finishes normally.
  holder_may_end.open();
  io.run();
  // An io_context that has run out of work counts as stopped, and without a restart it would not
  // run handlers again.
  io.restart();
  ASSERT_TRUE(holder.has_value() && holder->ok());

  Result<int> later = run_to_end(io, run_blocking(limiter, pool, work));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "decompression limiter closed");
  EXPECT_EQ(ran.load(), 0);
}

TEST(RunBlockingTest, CancelledWaiterLeavesQueueWithoutPermit) {
  asio::io_context io;
  BlockingPool pool(4);
  Limiter limiter(1, "decompression limiter");
  Gate holder_may_end;
  std::mutex mu;
  std::vector<int> order;
  // Makes work that notes its id when it runs. The id is copied into the inner lambda, since the
  // parameter is gone by the time the pool calls it.
  auto record = [&](int id) {
    return [&, id] {
      std::lock_guard lock(mu);
      order.push_back(id);
      return Result<int>(id);
    };
  };

  asio::cancellation_signal cancel_second;
  std::optional<Result<int>> first, second, third;
  spawn(io,
        run_blocking(limiter, pool,
                     [&] {
                       holder_may_end.pass();
                       return record(1)();
                     }),
        first);
  spawn(io, run_blocking(limiter, pool, record(2)), second,
        cancel_second.slot());
  spawn(io, run_blocking(limiter, pool, record(3)), third);
  io.poll();
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().message(), "decompression limiter wait cancelled");
  // The second waiter leaves without ever having had the permit, so its going must not let the
  // third one start while the first still works.
  EXPECT_FALSE(third.has_value());

  holder_may_end.open();
  io.run();
  // The missing 2 shows that the cancelled work never ran.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  ASSERT_TRUE(third.has_value() && third->ok());
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(RunBlockingTest, AbandonedWorkRunsToItsEndAndGivesPermitBack) {
  asio::io_context io;
  BlockingPool pool(4);
  Limiter limiter(1);
  Gate work_may_end;
  std::atomic<bool> abandoned_work_ended{false};
  std::weak_ptr<int> dropped_result;

  asio::cancellation_signal cancel;
  std::optional<Result<std::shared_ptr<int>>> abandoned;
  spawn(io,
        run_blocking(limiter, pool,
                     [&] {
                       work_may_end.pass();
                       auto result = std::make_shared<int>(7);
                       // A weak pointer watches the result without keeping it alive, so it can
                       // show afterwards that the result nobody collected was destroyed.
                       dropped_result = result;
                       abandoned_work_ended = true;
                       return Result<std::shared_ptr<int>>(result);
                     }),
        abandoned, cancel.slot());
  std::optional<Status> next;
  spawn(io, run_blocking(limiter, pool, [] { return Status(); }), next);
  io.poll();
  // Work already running on a thread cannot be interrupted. The signal ends only the coroutine's
  // wait for it.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();

  // The job resumes at once; its work still holds the permit.
  ASSERT_TRUE(abandoned.has_value());
  ASSERT_FALSE(abandoned->ok());
  EXPECT_EQ(abandoned->error().message(), "blocking task abandoned");
  EXPECT_FALSE(abandoned_work_ended.load());
  EXPECT_FALSE(next.has_value());
  // Giving the permit back now would let the next job run beside the abandoned work and break the
  // limit.
  EXPECT_EQ(limiter.available(), 0u);

  work_may_end.open();
  io.run();
  // The pool thread drops the result after it gives the permit back, which
  // may let io.run() return first.
  pool.join();
  EXPECT_TRUE(abandoned_work_ended.load());
  EXPECT_TRUE(dropped_result.expired());
  ASSERT_TRUE(next.has_value() && next->ok());
  EXPECT_EQ(limiter.available(), 1u);
}

// Sets a flag when the coroutine frame holding it is destroyed.
struct FrameProbe {
  std::atomic<bool>* destroyed;
  ~FrameProbe() { *destroyed = true; }
};

// The probe lives in the coroutine's frame, so its destructor tells when the frame goes. The
// arguments are references and must outlive the frame.
asio::awaitable<void> probed_job(Limiter& limiter, BlockingPool& pool,
                                 Gate& gate, std::atomic<bool>& destroyed) {
  FrameProbe probe{&destroyed};
  Status status = co_await run_blocking(limiter, pool, [&gate] {
    gate.pass();
    return Status();
  });
  // Reached only if the co_await returns. Here the context is stopped before the work ends, so the
  // frame must be destroyed while still suspended.
  ADD_FAILURE() << "an abandoned job resumed";
}

TEST(RunBlockingTest, JobDestroyedWithItsIoContextWhileWorkRuns) {
  BlockingPool pool(4);
  Limiter limiter(1);
  Gate work_may_end;
  std::atomic<bool> frame_destroyed{false};
  // Held by pointer so that the test can choose when the context, and the suspended coroutine with
  // it, is destroyed.
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(*io, probed_job(limiter, pool, work_may_end, frame_destroyed),
                 [](std::exception_ptr) {});
  io->poll();
  io->stop();

  work_may_end.open();
  // Joining comes before the context is destroyed: the work's completion may still go to that
  // context from the pool thread. The permit must return although no coroutine ever resumes.
  pool.join();
  EXPECT_EQ(limiter.available(), 1u);
  // The stopped context still exists and keeps the suspended frame. Only destroying the context,
  // just below, frees it.
  EXPECT_FALSE(frame_destroyed.load());
  io.reset();
  EXPECT_TRUE(frame_destroyed.load());
}

// Inline and pooled work draw on one limiter: together never more at once
// than its permits, served strictly in the order they asked.
TEST(RunInlineTest, SharesPermitsWithPooledWorkInRequestOrder) {
  asio::io_context io;
  BlockingPool pool(4);
  Limiter limiter(1);
  Gate first_may_end;
  std::mutex mu;
  std::vector<int> order;
  // vector<bool> packs its elements into shared words, so even writes to different indexes from
  // different threads need the mutex that guards order.
  std::vector<bool> on_caller(6);
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  const std::thread::id caller = std::this_thread::get_id();

  auto work = [&](int i) {
    return [&, i] {
      int now = ++running;
      most_running = std::max(most_running.load(), now);
      if (i == 0) first_may_end.pass();
      {
        std::lock_guard lock(mu);
        order.push_back(i);
        on_caller[i] = std::this_thread::get_id() == caller;
      }
      --running;
      return Result<int>(i);
    };
  };
  std::vector<std::optional<Result<int>>> results(6);
  for (int i = 0; i < 6; ++i) {
    // Even jobs go to the pool and odd ones run inline, so each kind has to wait for the other in
    // turn.
    if (i % 2 == 0) {
      spawn(io, run_blocking(limiter, pool, work(i)), results[i]);
    } else {
      spawn(io, run_inline(limiter, work(i)), results[i]);
    }
  }
  // The pooled first holds the permit; the inline ones wait their turn.
  io.poll();
  EXPECT_FALSE(results[1].has_value());
  first_may_end.open();
  io.run();

  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The test thread is the one that calls io.run(), so inline work must run on it and pooled work
  // must not.
  EXPECT_EQ(on_caller,
            (std::vector<bool>{false, true, false, true, false, true}));
  EXPECT_EQ(most_running.load(), 1);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(results[i].has_value() && results[i]->ok()) << "job " << i;
    EXPECT_EQ(**results[i], i);
  }
  EXPECT_EQ(limiter.available(), 1u);
}

// With a permit free, the work runs before the coroutine ever suspends:
// a handler posted just before it has not run yet.
TEST(RunInlineTest, FreePermitRunsTheWorkWithoutSuspending) {
  asio::io_context io;
  Limiter limiter(1);
  bool posted_ran = false;
  bool ran_first = false;
  auto task = [&]() -> asio::awaitable<Result<int>> {
    // A posted handler cannot run until the current one returns or suspends. If run_inline
    // suspended before the work, the flag would already be set when the work looks at it.
    asio::post(io, [&] { posted_ran = true; });
    auto work = [&] {
      ran_first = !posted_ran;
      return Result<int>(7);
    };
    co_return co_await run_inline(limiter, std::move(work));
  };
  Result<int> got = run_to_end(io, task());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(ran_first);
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(RunInlineTest, FailuresGiveThePermitBack) {
  asio::io_context io;
  Limiter limiter(1, "decompression limiter");
  Result<int> thrown = run_to_end(io, run_inline(limiter, []() -> Result<int> {
                                    throw std::runtime_error("boom");
                                  }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "blocking task failed: boom");
  EXPECT_EQ(limiter.available(), 1u);

  // A waiter cancelled before its turn leaves the queue; its work never runs.
  Permit held = limiter.try_acquire();
  bool ran = false;
  asio::cancellation_signal cancel;
  std::optional<Result<int>> cancelled;
  spawn(io,
        run_inline(limiter,
                   [&] {
                     ran = true;
                     return Result<int>(1);
                   }),
        cancelled, cancel.slot());
  drain(io);
  cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(cancelled.has_value() && !cancelled->ok());
  EXPECT_EQ(cancelled->error().message(),
            "decompression limiter wait cancelled");
  // Back to one permit: the cancelled waiter neither took one nor left a claim in the queue.
  held.release();
  EXPECT_EQ(limiter.available(), 1u);

  limiter.close();
  // A permit is free at this point, so the failure comes from the closing alone and not from
  // having to wait.
  Result<int> closed = run_to_end(io, run_inline(limiter, [&] {
                                    ran = true;
                                    return Result<int>(1);
                                  }));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "decompression limiter closed");
  // Covers both the cancelled and the closed call, as each would have set the same flag.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ad
