/*
 * Checks the two number parsers on the same kinds of input. parse_unsigned takes a radix and
 * explains a failure with a message; parse_decimal is stricter and only says that there is no
 * value.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ad {
namespace {

constexpr Radix kDec = Radix::kDecimal;
constexpr Radix kOct = Radix::kOctal;

TEST(ParseUnsignedTest, Table) {
  // An empty `value` marks a row that must fail, and only then is `error` compared.
  struct Case {
    std::string in;
    Radix radix;
    std::optional<uint64_t> value;
    std::string error;
  };
  // A lone "+" is a bad digit, not an empty string, and "-0" fails although zero would fit. The
  // limits sit one apart: octal 1 followed by 21 sevens is 2^64 - 1, and 2 followed by 21 zeros is
  // 2^64. In "18446744073709551616x" the value overflows before the x is reached, whereas
  // "1x8446744073709551616" stops at the x.
  const Case cases[] = {
      {"4", kDec, 4, ""},
      {"+4", kDec, 4, ""},
      {"0", kDec, 0, ""},
      {"007", kDec, 7, ""},
      {"18446744073709551615", kDec, UINT64_MAX, ""},
      {"", kDec, {}, "cannot parse integer from empty string"},
      {"+", kDec, {}, "invalid digit found in string"},
      {"-1", kDec, {}, "invalid digit found in string"},
      {"-0", kDec, {}, "invalid digit found in string"},
      {"++4", kDec, {}, "invalid digit found in string"},
      {" 4", kDec, {}, "invalid digit found in string"},
      {"4 ", kDec, {}, "invalid digit found in string"},
      {"0x10", kDec, {}, "invalid digit found in string"},
      {"1e3", kDec, {}, "invalid digit found in string"},
      {"18446744073709551616",
       kDec,
       {},
       "number too large to fit in target type"},
      {"99999999999999999999999",
       kDec,
       {},
       "number too large to fit in target type"},
      // The first fault met left to right is reported.
      {"18446744073709551616x",
       kDec,
       {},
       "number too large to fit in target type"},
      {"1x8446744073709551616", kDec, {}, "invalid digit found in string"},
      {"17", kOct, 15, ""},
      {"+0000777", kOct, 0777, ""},
      {"1777777777777777777777", kOct, UINT64_MAX, ""},
      {"8", kOct, {}, "invalid digit found in string"},
      {"19", kOct, {}, "invalid digit found in string"},
      {"", kOct, {}, "cannot parse integer from empty string"},
      {"+", kOct, {}, "invalid digit found in string"},
      {"2000000000000000000000",
       kOct,
       {},
       "number too large to fit in target type"},
      {"2000000000000000000000 8",
       kOct,
       {},
       "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_unsigned(c.in, c.radix);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << "input \"" << c.in << "\": " << r.error().joined();
      EXPECT_EQ(*r, *c.value) << "input \"" << c.in << "\"";
    } else {
      ASSERT_FALSE(r.ok()) << "input \"" << c.in << "\"";
      // Comparing the whole chain also requires that no context was wrapped around the message.
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error})
          << "input \"" << c.in << "\"";
    }
  }
}

// The strict form takes digits only: no sign, nothing empty.
TEST(ParseDecimalTest, Table) {
  // Leading zeros are allowed, so "0042" is 42 and not octal. Overflow, a sign and an empty string
  // all give the same nullopt, so a caller cannot tell them apart.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+4", std::nullopt},
      {"-4", std::nullopt},
      {" 4", std::nullopt},
      {"4a", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parse_decimal(in), want) << "input \"" << in << "\"";
  }
}

}  // namespace
}  // namespace ad
