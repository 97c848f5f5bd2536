#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/debug_quote.h"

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

TEST(DebugQuoteTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"True", "\"True\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"'", "\"'\""},
      {"a\xff"
       "b",
       "\"a\\xFFb\""},                          // invalid byte
      {"\xc3", "\"\\xC3\""},                    // truncated sequence
      {"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << "input " << c.out;
  }
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(valid_utf8_prefix("ab\xe2\x82"), 2u);
}

TEST(Utf8Test, LossyReplacesMaximalInvalidRuns) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"fine \xc3\xa9", "fine \xc3\xa9"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},  // truncated 3-byte sequence: one
      {"\xe2\x82x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},          // overlong lead is never valid
      {"\xed\xa0\x80", r + r + r},  // surrogate: lead alone, then two
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_quote(c.in);
  }
}

}  // namespace
}  // namespace ad
