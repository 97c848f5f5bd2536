/*
 * Feeds a response head to the parser line by line and checks when it reports the final head, what
 * it has kept by then and which body length it announces. The first table is about which head
 * counts as final when several arrive in a row. The second holds the head fixed and varies the
 * Content-Length fields. Both read the length through one helper that turns number, absence and
 * error into text.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ad {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The announced length as text: "" for none, else the number or the error.
std::string announced(const ResponseHeadParser& parser) {
  // There are two layers to undo: the Result fails on a bad field, and the optional inside it is
  // empty when no length was sent. The error has to be ruled out before the value is read.
  Result<std::optional<uint64_t>> length = parser.content_length();
  if (!length.ok()) return length.error().joined();
  return *length ? std::to_string(**length) : "";
}

TEST(ResponseHeadParserTest, GathersTheFinalHeadFromHeaderLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Index of the line that completes the final head; -1 for none.
    int final_line;
    long status;
    // A vector rather than a map, so the order of the fields and the spelling of their names are
    // compared too.
    Fields fields;
    std::string length;
  };
  // Forgetting a head means its fields go as well: the redirect's Content-Length of 5 must not
  // clash with the 7 of the answer that follows. A 304 has no Location to follow, so its blank
  // line, index 2, completes the final head.
  const Case cases[] = {
      {"status line and fields",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n",
        "Content-Length: 15\r\n", "\r\n"},
       3,
       200,
       {{"Content-Type", "text/plain"}, {"Content-Length", "15"}},
       "15"},
      {"lines without CRLF", {"HTTP/1.1 404 Not Found", ""}, 1, 404, {}, ""},
      {"blanks trimmed, folded value joined, colonless line skipped",
       {"HTTP/1.1 200 OK\r\n", "X-A: \t spaced out \t\r\n", "X-B:first\r\n",
        " \t second \r\n", "no colon here\r\n", "X-C:\r\n", "\r\n"},
       6,
       200,
       {{"X-A", "spaced out"}, {"X-B", "first second"}, {"X-C", ""}},
       ""},
      {"interim 1xx heads are forgotten",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n",
        "HTTP/1.1 103 Early Hints\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Length: 3\r\n", "\r\n"},
       7,
       200,
       {{"Content-Length", "3"}},
       "3"},
      {"a followed redirect is forgotten",
       {"HTTP/1.1 302 Found\r\n", "location: /b\r\n", "Content-Length: 5\r\n",
        "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "\r\n"},
       6,
       200,
       {{"Content-Length", "7"}},
       "7"},
      {"a 3xx without Location is final",
       {"HTTP/1.1 304 Not Modified\r\n", "ETag: \"x\"\r\n", "\r\n"},
       2,
       304,
       {{"ETag", "\"x\""}},
       ""},
      {"trailers after the final head are ignored",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: t\r\n", "\r\n",
        "HTTP/1.1 500 Oops\r\n"},
       1,
       200,
       {},
       ""},
      {"a head cut short is not final",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 4\r\n"},
       -1,
       200,
       {{"Content-Length", "4"}},
       "4"},
  };
  for (const Case& c : cases) {
    ResponseHeadParser parser;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // feed() returns true for the completing line alone. Lines after it return false, even a new
      // status line, and must leave the kept status and fields as they were.
      EXPECT_EQ(parser.feed(c.lines[i]), static_cast<int>(i) == c.final_line)
          << c.name << ", line " << i;
    }
    EXPECT_EQ(parser.done(), c.final_line >= 0) << c.name;
    EXPECT_EQ(parser.head().status, c.status) << c.name;
    EXPECT_EQ(parser.head().headers, c.fields) << c.name;
    EXPECT_EQ(announced(parser), c.length) << c.name;
  }
}

TEST(ResponseHeadParserTest, AcceptsOnlyOneUnambiguousContentLength) {
  struct Case {
    std::vector<std::string> fields;
    std::string length;
  };
  // Repeated values are accepted when they all agree, whether in one field or several.
  // 18446744073709551615 is the largest uint64_t, and the longer run of nines must fail rather
  // than wrap. Signs, trailing letters and empty list items are errors.
  const Case cases[] = {
      {{"Content-Length: 0"}, "0"},
      {{"content-length: 18446744073709551615"}, "18446744073709551615"},
      {{"Content-Length: 42, 42", "CONTENT-LENGTH: 42"}, "42"},
      {{"Content-Length:  7 ,7"}, "7"},
      {{"Content-Length: 99999999999999999999999"},
       "malformed response: invalid Content-Length "
       "\"99999999999999999999999\""},
      {{"Content-Length: 10", "Content-Length: 11"},
       "malformed response: conflicting Content-Length values"},
      {{"Content-Length: 10, 11"},
       "malformed response: conflicting Content-Length values"},
      {{"Content-Length: 12abc"},
       "malformed response: invalid Content-Length \"12abc\""},
      {{"Content-Length: -1"},
       "malformed response: invalid Content-Length \"-1\""},
      {{"Content-Length: +1"},
       "malformed response: invalid Content-Length \"+1\""},
      {{"Content-Length: 5,"},
       "malformed response: invalid Content-Length \"5,\""},
      {{"Content-Length:"}, "malformed response: invalid Content-Length \"\""},
  };
  for (const Case& c : cases) {
    ResponseHeadParser parser;
    parser.feed("HTTP/1.1 200 OK\r\n");
    for (const std::string& field : c.fields) parser.feed(field + "\r\n");
    // A bad length does not stop the head from completing; the error comes out only when the
    // length is asked for.
    ASSERT_TRUE(parser.feed("\r\n")) << c.fields[0];
    EXPECT_EQ(announced(parser), c.length) << c.fields[0];
  }
}

}  // namespace
}  // namespace ad
