/*
 * Runs check_json_document over a table of texts, some accepted and the rest refused with an exact
 * message. The table drives a single loop: an empty expected error means the text must pass, and
 * other entries must match the whole error chain. Positions count lines and columns from 1, so a
 * change in how the checker counts bytes shows up here as a changed message.
 */
#include "format/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace ad {
namespace {

// With the default inner text, nested(2) gives "[[]]"; a depth of 0 would give the inner text
// alone.
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonDocumentTest, AcceptsOneValueOfAnyKindOrNamesTheFault) {
  struct Case {
    std::string label, bytes, error;  // error empty: accepted
  };
  // Depth counts arrays and objects together: 127 levels pass, and the bracket or brace that opens
  // level 128 is refused at its own column, 128. Text that ends too soon is reported one column
  // past its last byte, so "tru" gives column 4.
  const Case cases[] = {
      {"object", R"({"a": {"b": [1, -2.5e3, "x\u00e9\n"]}, "c": true})", ""},
      {"array", "[null,false,true,{}]", ""},
      {"string", "\"caf\xC3\xA9\"", ""},
      {"number", "-0.5E+10", ""},
      {"true", "true", ""},
      {"false", "false", ""},
      {"null", "null", ""},
      {"surrounding white space", " \t\r\n{\"a\":1}\n\r\t ", ""},
      {"127 nested arrays", nested(127), ""},
      {"126 arrays around an object", nested(126, "{\"a\":1}"), ""},
      {"128 nested arrays", nested(128),
       "recursion limit exceeded at line 1 column 128"},
      {"127 arrays around an object", nested(127, "{\"a\":1}"),
       "recursion limit exceeded at line 1 column 128"},
      {"empty", "", "EOF while parsing at line 1 column 1"},
      {"white space only", " \n ", "EOF while parsing at line 2 column 2"},
      {"unclosed array", "[\n1", "EOF while parsing at line 2 column 2"},
      {"cut literal", "tru", "EOF while parsing at line 1 column 4"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"trailing text", "{\"a\":1}\n x",
       "trailing characters at line 2 column 2"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"trailing comma", "[1,]", "syntax error at line 1 column 4"},
      {"bad value on line 3", "[1,\n 2,\n x]",
       "syntax error at line 3 column 2"},
      {"form feed is not white space", "\f1",
       "syntax error at line 1 column 1"},
      {"raw tab in string", "\"a\tb\"", "syntax error at line 1 column 3"},
      {"invalid utf-8 in string", "\"\xFF\"",
       "syntax error at line 1 column 2"},
      {"bad hex escape", R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"comment", "1 // no", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Status s = check_json_document(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.label << ": " << s.error().joined();
    } else {
      // The assertion has to stop the test here, because error() is read on the next line.
      ASSERT_FALSE(s.ok()) << c.label;
      EXPECT_EQ(s.error().chain(), std::vector<std::string>{c.error})
          << c.label;
    }
  }
}

}  // namespace
}  // namespace ad
