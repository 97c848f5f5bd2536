#include "async/context_waiters.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace ad {
namespace {

namespace asio = boost::asio;

using Waiters = ContextWaiters<int, int>;

TEST(ContextWaitersTest, DeliversUntilTheContextShutsDownThenPostsNothing) {
  std::optional<asio::io_context> io(std::in_place);
  std::shared_ptr<Waiters> waiters = context_owned<Waiters>(*io);
  EXPECT_EQ(waiters, context_owned<Waiters>(*io)) << "one per context";
  std::vector<int> got;
  int orphaned = 0;
  auto count_orphan = [&] { ++orphaned; };

  PendingHandler<int> first(asio::bind_executor(
      io->get_executor(), [&](int value) { got.push_back(value); }));
  ASSERT_TRUE(waiters->add(1, first, count_orphan));
  waiters->deliver(1, 10);
  waiters->deliver(1, 11);  // none waits there any more
  io->run();
  EXPECT_EQ(got, std::vector<int>{10});

  // A handler still waiting as the context goes: its hook is called and it
  // is destroyed unresumed.
  io->restart();
  auto frame = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame;
  PendingHandler<int> second(asio::bind_executor(
      io->get_executor(),
      [&, keep = std::move(frame)](int value) { got.push_back(value); }));
  ASSERT_TRUE(waiters->add(2, second, count_orphan));
  io.reset();
  EXPECT_EQ(orphaned, 1);
  EXPECT_TRUE(watch.expired());
  waiters->deliver(2, 20);

  // Later handlers are not taken: each stays with its caller.
  asio::io_context other;
  PendingHandler<int> third(asio::bind_executor(
      other.get_executor(), [&](int value) { got.push_back(value); }));
  EXPECT_FALSE(waiters->add(3, third, count_orphan));
  third.deliver(30);
  other.run();
  EXPECT_EQ(got, (std::vector<int>{10, 30}));
  EXPECT_EQ(orphaned, 1);
}

}  // namespace
}  // namespace ad
