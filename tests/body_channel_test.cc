#include "http/body_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "memory/memory_budget.h"

namespace ad {
namespace {

namespace asio = boost::asio;

// A channel for a body of `length` bytes whose transfer is a pair of
// counters, with its window charged to a budget of its own.
struct ChannelRig {
  explicit ChannelRig(uint64_t length) {
    Result<Charge> window = budget.try_take(stream_charge_for(length));
    EXPECT_TRUE(window.ok());
    channel = std::make_shared<BodyChannel>(
        std::move(*window), length,
        StreamControl{.resume = [this] { ++resumes; },
                      .cancel = [this] { ++cancels; }});
    reader = BodyChannel::open_reader(channel);
  }

  // What the reader's next call gives, run to its end.
  BodyChannel::Pieces next() {
    io.restart();
    return testing::run_to_end(io, reader->next());
  }

  // Offers `bytes` as the network thread does: true when they were taken.
  bool offer(std::string_view bytes) {
    if (channel->admit(bytes.size()) != BodyChannel::Intake::kRoom) {
      return false;
    }
    EXPECT_TRUE(channel->append(bytes).ok());
    return true;
  }

  MemoryBudget budget{64 << 20};
  asio::io_context io;
  int resumes = 0;
  int cancels = 0;
  std::shared_ptr<BodyChannel> channel;
  std::shared_ptr<BodyStream> reader;
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 997);
  return bytes;
}

// The body arrives whole and in order, in pieces of at most
// kStreamPieceBytes, whatever the producer's write sizes and whether the
// reader waits or finds pieces queued; then the verdict, again on every
// later call. The window goes back to the budget once the verdict is read.
TEST(BodyChannelTest, HandsOverTheBodyInOrderThenTheVerdict) {
  const std::string body = pattern(700'001);
  struct Case {
    const char* name;
    size_t write;
    bool reader_first;  // the reader waits before each write
    std::optional<std::string> error;
  };
  for (const Case& c : {
           Case{"16 KiB writes, waiting", 16384, true, {}},
           Case{"one-byte-short pieces, queued",
                kStreamPieceBytes - 1,
                false,
                {}},
           Case{"writes larger than a piece", 300'000, true, {}},
           Case{"odd writes, cut short", 999, true,
                "transfer closed with 5 bytes remaining to read"},
       }) {
    SCOPED_TRACE(c.name);
    ChannelRig rig(body.size() + (c.error ? 5 : 0));
    EXPECT_EQ(rig.reader->held(), body.size() + (c.error ? 5 : 0));
    auto produce = [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (size_t at = 0; at < body.size(); at += c.write) {
        if (c.reader_first) co_await asio::post(executor, asio::use_awaitable);
        EXPECT_TRUE(rig.offer(std::string_view(body).substr(at, c.write)));
      }
      rig.channel->end(c.error ? Status(Error(*c.error)) : Status());
    };
    auto consume = [&]() -> asio::awaitable<BodyChannel::Pieces> {
      std::string got;
      for (;;) {
        BodyChannel::Pieces pieces = co_await rig.reader->next();
        if (!pieces.ok() || pieces->empty()) {
          EXPECT_EQ(got, body);
          co_return pieces;
        }
        for (const Buffer& piece : *pieces) {
          EXPECT_FALSE(piece.empty());
          EXPECT_LE(piece.size(), kStreamPieceBytes);
          got += piece.view();
        }
      }
    };
    std::optional<BodyChannel::Pieces> verdict;
    if (c.reader_first) testing::spawn(rig.io, consume(), verdict);
    asio::co_spawn(rig.io, produce(), asio::detached);
    if (!c.reader_first) testing::spawn(rig.io, consume(), verdict);
    rig.io.run();
    ASSERT_TRUE(verdict.has_value());
    for (const BodyChannel::Pieces& last : {*verdict, rig.next()}) {
      EXPECT_EQ(last.ok() ? "" : last.error().joined(), c.error.value_or(""));
      if (last.ok()) {
        EXPECT_TRUE(last->empty());
      }
    }
    EXPECT_EQ(rig.reader->held(), 0u);
    EXPECT_EQ(rig.budget.used(), 0u);
    EXPECT_EQ(rig.resumes + rig.cancels, 0);
  }
}

// The producer pauses once the window is full, and goes on only when a
// call of the reader's brings the bytes it holds down to half the window:
// the call that takes the pieces does not, the next one lets go of them.
TEST(BodyChannelTest, PausesAtAFullWindowAndResumesOnceHalfIsFree) {
  ChannelRig rig(64 << 20);
  const std::string write(16384, 'x');
  uint64_t taken = 0;
  while (rig.offer(write)) taken += write.size();
  EXPECT_GT(taken + write.size(), kStreamWindowBytes);
  EXPECT_LE(taken, kStreamWindowBytes);
  EXPECT_TRUE(rig.channel->paused());

  BodyChannel::Pieces pieces = rig.next();
  ASSERT_TRUE(pieces.ok());
  uint64_t given = 0;
  for (const Buffer& piece : *pieces) given += piece.size();
  EXPECT_EQ(given, taken / kStreamPieceBytes * kStreamPieceBytes);
  EXPECT_EQ(rig.resumes, 0);
  EXPECT_EQ(rig.channel->admit(write.size()), BodyChannel::Intake::kPause);

  // Lets go of the pieces; waits for more.
  std::optional<BodyChannel::Pieces> more;
  testing::spawn(rig.io, rig.reader->next(), more);
  testing::drain(rig.io);
  EXPECT_EQ(rig.resumes, 1);
  EXPECT_FALSE(rig.channel->paused());
  // The write it paused on comes again and fills the piece.
  while (!more) {
    ASSERT_TRUE(rig.offer(write));
    testing::drain(rig.io);
  }
  ASSERT_TRUE(more->ok());
  EXPECT_EQ((*more)->size(), 1u);
  EXPECT_EQ(rig.resumes, 1);
  EXPECT_EQ(rig.budget.used(), kStreamWindowBytes + kStreamPieceBytes);
}

// A reader that goes away before the end, by dropping its handle or by
// cancelling its wait, stops the transfer and gives the window back at once;
// one that goes after the end stops nothing.
TEST(BodyChannelTest, AReaderGoingAwayBeforeTheEndCancelsTheTransfer) {
  struct Case {
    const char* name;
    bool ended;
    bool cancel_wait;  // else drop the handle
    int cancels;
  };
  for (const Case& c : {
           Case{"dropped mid-body", false, false, 1},
           Case{"dropped after the end", true, false, 0},
           Case{"wait cancelled", false, true, 1},
       }) {
    SCOPED_TRACE(c.name);
    ChannelRig rig(1 << 20);
    ASSERT_TRUE(rig.offer(pattern(kStreamPieceBytes + 10)));
    if (c.ended) rig.channel->end(Status());
    ASSERT_TRUE(rig.next().ok());
    if (c.cancel_wait) {
      asio::cancellation_signal signal;
      std::optional<BodyChannel::Pieces> waited;
      testing::spawn(rig.io, rig.reader->next(), waited, signal.slot());
      testing::drain(rig.io);
      ASSERT_FALSE(waited.has_value());
      signal.emit(asio::cancellation_type::terminal);
      rig.io.run();
      ASSERT_TRUE(waited.has_value());
      ASSERT_FALSE(waited->ok());
      EXPECT_EQ(waited->error().joined(), kRequestCancelled);
      // Later calls say the same; the body's end changes nothing.
      rig.channel->end(Status());
      BodyChannel::Pieces again = rig.next();
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().joined(), kRequestCancelled);
    } else {
      rig.reader.reset();
    }
    EXPECT_EQ(rig.cancels, c.cancels);
    EXPECT_EQ(rig.budget.used(), 0u);
    if (!c.ended) {
      EXPECT_EQ(rig.channel->admit(1), BodyChannel::Intake::kGone);
    }
  }
}

// A reader waiting in a context that goes away is destroyed with it,
// unresumed, and the transfer is cancelled: the body's later end posts
// nothing to the dead context.
TEST(BodyChannelTest, AReaderWaitingInAContextThatGoesAwayIsDestroyed) {
  ChannelRig rig(1 << 20);
  bool resumed = false;
  bool destroyed = false;
  struct OnDestroy {
    bool* flag;
    ~OnDestroy() { *flag = true; }
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&, reader = rig.reader]() -> asio::awaitable<void> {
          OnDestroy guard{&destroyed};
          BodyChannel::Pieces pieces = co_await reader->next();
          resumed = true;
        },
        asio::detached);
    testing::drain(io);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(rig.cancels, 1);
  EXPECT_EQ(rig.channel->admit(1), BodyChannel::Intake::kGone);
  rig.channel->end(Status());
}

}  // namespace
}  // namespace ad
