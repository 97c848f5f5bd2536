/*
 * Checks how an Error's chain of messages is built and printed, and how Result and Status carry
 * success or an Error. Each context() call adds to the front of the chain, so message() gives the
 * newest text, while joined() and report() run from there down to the first cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ad {
namespace {

TEST(ErrorTest, ContextGoesInFront) {
  Error e("innermost");
  e.context("middle").context("outer");
  EXPECT_EQ(e.chain(),
            (std::vector<std::string>{"outer", "middle", "innermost"}));
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.joined(), "outer: middle: innermost");
}

TEST(ErrorTest, FromErrnoNamesTheNumber) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(),
            "No such file or directory (os error 2)");
}

TEST(ErrorTest, Report) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string report;
  };
  // A lone cause gets no number. With two or more, numbers are right-aligned to five columns, so 0
  // follows four spaces and 10 follows three. Further lines of a cause line up with its text.
  const Case cases[] = {
      {{"alone"}, "Error: alone\n"},
      {{"VELMARIK_API_KEY is required for XBRL downloads",
        "environment variable not found"},
       "Error: VELMARIK_API_KEY is required for XBRL downloads\n\nCaused by:\n"
       "    environment variable not found\n"},
      {{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {{"top\nsecond", "one\ntwo"},
       "Error: top\nsecond\n\nCaused by:\n    one\n    two\n"},
      {{"a", "b\nb2", "c"},
       "Error: a\n\nCaused by:\n    0: b\n       b2\n    1: c\n"},
      {{"a", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
       "Error: a\n\nCaused by:\n    0: 1\n    1: 2\n    2: 3\n    3: 4\n"
       "    4: 5\n    5: 6\n    6: 7\n    7: 8\n    8: 9\n    9: 10\n"
       "   10: 11\n"},
  };
  for (const auto& c : cases) {
    // An error grows from the inside out, so the last entry creates it and the rest are added
    // backwards: {"a", "b", "c"} starts as c, then gets b, then a.
    Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it)
      e.context(*it);
    EXPECT_EQ(e.report(), c.report) << "chain starting " << c.chain[0];
  }
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace ad
