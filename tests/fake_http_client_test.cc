/*
 * Sends one request per case for the same ten-byte body and checks how FakeHttpClient delivers it.
 * Streamed cases are pulled to their end and compared piece by piece, while the others must hold
 * the whole body in the response.
 */
#include "fake_http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test_util.h"

namespace ad::testing {
namespace {

// The fake streams what the real client would, in the scripted piece
// sizes, one piece a call, then the scripted end; other bodies arrive whole.
TEST(FakeHttpClientTest, StreamsScriptedBodiesInScriptedPieces) {
  struct Case {
    const char* name;
    long status;
    std::optional<uint64_t> above;
    std::vector<size_t> chunks;
    std::optional<std::string> body_error;
    std::vector<std::string> pieces;  // none: not streamed
    std::string end;                  // the stream's error, or ""
  };
  for (const Case& c : {
           // Sizes {4, 1} cut at offsets 0, 4, 5 and 9. The last three cases each miss one
           // condition for streaming: 10 bytes are not more than 10, 404 is not 2xx, and no limit
           // is set.
           Case{"cycling sizes",
                200,
                3,
                {4, 1},
                {},
                {"0123", "4", "5678", "9"},
                ""},
           Case{"one piece", 206, 0, {}, {}, {"0123456789"}, ""},
           Case{"cut short",
                200,
                3,
                {6},
                "connection reset",
                {"012345", "6789"},
                "connection reset"},
           Case{"not larger", 200, 10, {4}, {}, {}, ""},
           Case{"not 2xx", 404, 3, {4}, {}, {}, ""},
           Case{"not asked", 200, {}, {4}, {}, {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    client.answer("GET", "https://h/x",
                  {.status = c.status,
                   .body = Buffer(std::string("0123456789")),
                   .body_error = c.body_error,
                   .chunks = c.chunks});
    HttpRequest request;
    // The method keeps its default, which must equal the scripted "GET" for the lookup to succeed.
    request.url = "https://h/x";
    request.stream_above = c.above;
    boost::asio::io_context io;
    Result<HttpResponse> r = run_to_end(io, client.send(std::move(request)));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(client.requests().size(), 1u);
    EXPECT_EQ(client.requests()[0].streamed, !c.pieces.empty());
    if (c.pieces.empty()) {
      EXPECT_FALSE(r->stream);
      EXPECT_EQ(r->body.view(), "0123456789");
      continue;
    }
    ASSERT_TRUE(r->stream);
    EXPECT_TRUE(r->body.empty());
    // Holds for "cut short" too: a stream reports its error at its end, not in the head.
    EXPECT_TRUE(r->body_status.ok());
    EXPECT_EQ(r->stream->held(), kFakeStreamWindow);
    std::vector<std::string> got;
    for (;;) {
      Result<std::vector<Buffer>> next = run_to_end(io, r->stream->next());
      // The loop ends on an error or on an empty vector. Both compare with c.end, so an error that
      // got lost fails the test as well.
      if (!next.ok()) {
        EXPECT_EQ(next.error().joined(), c.end);
        break;
      }
      if (next->empty()) {
        EXPECT_EQ(c.end, "");
        break;
      }
      ASSERT_EQ(next->size(), 1u);
      got.emplace_back((*next)[0].view());
    }
    EXPECT_EQ(got, c.pieces);
  }
}

}  // namespace
}  // namespace ad::testing
