/*
 * Checks by table how byte strings are quoted for messages, how UTF-8 is validated, and how
 * invalid bytes are replaced. Inputs are raw bytes, and expected quoted text is itself escaped
 * once more for C++.
 */
#include "base/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace ad {
namespace {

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
  // E2 82 starts a three-byte character that never ends, so only "ab" counts.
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
