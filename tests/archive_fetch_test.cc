/*
 * Runs get_full and get_range against scripted HTTP answers and checks the bytes or error chain
 * they return, how many requests they send, and whether an answer was dropped instead of read. The
 * first table fetches without a retrier, so it expects one request at most; the later one passes a
 * recording retrier and also compares the waits between attempts. Answers are cut from one shared
 * 1000-byte object, so expected results are written as offsets into it. The last test swaps in the
 * real curl client.
 */
#include "fetch/archive_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "fake_retrier.h"
#include "http/curl_http_client.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpClient;

const std::string kUrl = "https://archive.test/obj.bin";
// Used only as an answer's final_url, never requested: the client follows redirects itself, so a
// redirected fetch still counts as one request, to kUrl.
const std::string kMoved = "https://mirror.test/obj.bin";

// 1000 bytes, every offset distinct enough to catch a shifted range.
const std::string& object() {
  static const std::string bytes = [] {
    std::string out;
    // 251 is prime and 7 is not a multiple of it, so the values repeat only after 251 bytes:
    // offsets 0, 1 and 36 hold 0, 7 and 1. A range shifted by one byte therefore differs at every
    // position.
    for (int i = 0; i < 1000; ++i) out += static_cast<char>(i * 7 % 251);
    return out;
  }();
  return bytes;
}

// A 206 answer holding bytes [start, end) of the object under
// `content_range`.
FakeAnswer part(size_t start, size_t end, std::string content_range) {
  // The header is not checked against the bytes, so a case can make the two disagree. `end` is
  // exclusive while Content-Range names the last byte, so part(0, 512) goes with "bytes
  // 0-511/1000".
  return {.status = 206,
          .headers = {{"Content-Range", std::move(content_range)}},
          .body = Buffer(object().substr(start, end - start))};
}

// The status stays at its default, which the "range ignored" case expects to see reported as 200
// OK.
FakeAnswer whole() { return {.body = Buffer(object())}; }

// What became of the one request a fetch may make.
enum class Sent { kNothing, kRead, kDropped };

// One row of the table: an answer, the call to make, and either `bytes` or `chain` as the outcome.
// The two pairs read differently: `range` is a start and an exclusive end, `bytes` an offset and a
// length. The range {512, 1000} thus expects the bytes {512, 488}.
struct FetchCase {
  const char* name;
  FakeAnswer answer;
  // get_range when set, else get_full.
  std::optional<std::pair<uint64_t, uint64_t>> range;
  // kRead also covers a request that failed without an answer, since all it asserts is that one
  // request was sent and not dropped.
  Sent sent;
  // Expected bytes of the object, or the expected error chain.
  std::optional<std::pair<size_t, size_t>> bytes;
  // Outermost message first, the cause after it. Ignored when `bytes` is set.
  std::vector<std::string> chain;
};

// Full fetches come first, then ranges. The range rows pin down an order of checks: an empty or
// reversed range is refused before anything is sent, then a status other than 206 or an unfit
// Content-Range drops the answer, and only a body that was read can fail for its length. A 404
// shows the difference between the calls: get_full reads that answer, get_range drops it.
TEST(ArchiveFetchTest, EveryOutcome) {
  const std::string u = kUrl;
  // Matches a body of 1000 bytes that stops after 10.
  const std::string cut = "transfer closed with 990 bytes remaining to read";
  const std::string ftp = "Protocol \"ftp\" not supported";
  const FetchCase cases[] = {
      {"full object", whole(), {}, Sent::kRead, {{0, 1000}}, {}},
      {"empty object", {}, {}, Sent::kRead, {{0, 0}}, {}},
      {"204 gives an empty body",
       {.status = 204},
       {},
       Sent::kRead,
       {{0, 0}},
       {}},
      {"redirect followed",
       {.body = Buffer(object()), .final_url = kMoved},
       {},
       Sent::kRead,
       {{0, 1000}},
       {}},
      {"404",
       {.status = 404, .body = Buffer("not found\n")},
       {},
       Sent::kRead,
       {},
       {"unsuccessful response: " + u,
        "HTTP client error 404 Not Found for " + u}},
      {"404 after a redirect names where it ended",
       {.status = 404, .final_url = kMoved},
       {},
       Sent::kRead,
       {},
       {"unsuccessful response: " + u,
        "HTTP client error 404 Not Found for " + kMoved}},
      {"503",
       {.status = 503},
       {},
       Sent::kRead,
       {},
       {"unsuccessful response: " + u,
        "HTTP server error 503 Service Unavailable for " + u}},
      {"body cut short",
       {.body = Buffer(object().substr(0, 10)), .body_error = cut},
       {},
       Sent::kRead,
       {},
       {cut}},
      {"redirect to another scheme",
       {.error = ftp},
       {},
       Sent::kRead,
       {},
       {"request failed: " + u, ftp}},
      {"too many redirects",
       {.error = "Maximum (10) redirects followed"},
       {},
       Sent::kRead,
       {},
       {"request failed: " + u, "Maximum (10) redirects followed"}},

      {"range",
       part(0, 512, "bytes 0-511/1000"),
       {{0, 512}},
       Sent::kRead,
       {{0, 512}},
       {}},
      {"inner range",
       part(100, 101, "bytes 100-100/1000"),
       {{100, 101}},
       Sent::kRead,
       {{100, 1}},
       {}},
      {"range to the end",
       part(512, 1000, "bytes 512-999/1000"),
       {{512, 1000}},
       Sent::kRead,
       {{512, 488}},
       {}},
      {"unknown total length",
       part(0, 512, "bytes 0-511/*"),
       {{0, 512}},
       Sent::kRead,
       {{0, 512}},
       {}},
      {"range after redirect",
       [] {
         // Bytes 1 and 2 of the object, so the row expects offset 1 and length 2. The final_url
         // must not disturb a range that is otherwise in order.
         FakeAnswer a = part(1, 3, "bytes 1-2/1000");
         a.final_url = kMoved;
         return a;
       }(),
       {{1, 3}},
       Sent::kRead,
       {{1, 2}},
       {}},
      {"empty range",
       whole(),
       {{5, 5}},
       Sent::kNothing,
       {},
       {"invalid byte range 5-5 for " + u}},
      {"reversed range",
       whole(),
       {{6, 5}},
       Sent::kNothing,
       {},
       {"invalid byte range 6-5 for " + u}},
      {"reversed range at the top",
       whole(),
       {{UINT64_MAX, 0}},
       Sent::kNothing,
       {},
       {"invalid byte range 18446744073709551615-0 for " + u}},
      {"range ignored",
       whole(),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"expected HTTP 206, got 200 OK: " + u}},
      {"range past the end",
       {.status = 416, .headers = {{"Content-Range", "bytes */1000"}}},
       {{2000, 2001}},
       Sent::kDropped,
       {},
       {"expected HTTP 206, got 416 Range Not Satisfiable: " + u}},
      {"unknown status",
       {.status = 599},
       {{0, 1}},
       Sent::kDropped,
       {},
       {"expected HTTP 206, got 599 <unknown status code>: " + u}},
      {"range 404",
       {.status = 404, .body = Buffer("not found\n")},
       {{0, 1}},
       Sent::kDropped,
       {},
       {"expected HTTP 206, got 404 Not Found: " + u}},
      {"no Content-Range",
       {.status = 206, .body = Buffer(object().substr(0, 512))},
       {{0, 512}},
       Sent::kDropped,
       {},
       {"missing Content-Range: " + u}},
      {"Content-Range beyond ASCII",
       part(0, 512, "bytes 0-511/1000\xFF"),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"missing Content-Range: " + u}},
      {"Content-Range off by one",
       part(0, 512, "bytes 0-510/48213"),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"unexpected Content-Range \"bytes 0-510/48213\"; expected "
        "\"bytes 0-511/\": " +
        u}},
      {"Content-Range with an extra space",
       part(0, 512, "bytes  0-511/48213"),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"unexpected Content-Range \"bytes  0-511/48213\"; expected "
        "\"bytes 0-511/\": " +
        u}},
      {"Content-Range with a tab and quotes",
       part(0, 512, "bytes\t0-511/\"x\\"),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"unexpected Content-Range \"bytes\\t0-511/\\\"x\\\\\"; expected "
        "\"bytes 0-511/\": " +
        u}},
      {"Content-Range in upper case",
       part(0, 512, "BYTES 0-511/1000"),
       {{0, 512}},
       Sent::kDropped,
       {},
       {"unexpected Content-Range \"BYTES 0-511/1000\"; expected "
        "\"bytes 0-511/\": " +
        u}},
      {"complete body one byte short",
       part(0, 511, "bytes 0-511/1000"),
       {{0, 512}},
       Sent::kRead,
       {},
       {"range response had the wrong length: " + u}},
      {"range body cut short",
       [&] {
         // The header promises 512 bytes and passes the check, but the body fails after 10. The
         // transfer's own error is expected alone, not the message about a wrong length.
         FakeAnswer a = part(0, 10, "bytes 0-511/1000");
         a.body_error = cut;
         return a;
       }(),
       {{0, 512}},
       Sent::kRead,
       {},
       {cut}},
      {"range redirect to another scheme",
       {.error = ftp},
       {{0, 1}},
       Sent::kRead,
       {},
       {"range request failed: " + u, ftp}},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, so requests() below holds only what this row sent.
    FakeHttpClient client;
    client.answer("GET", kUrl, c.answer);
    Result<Buffer> r = c.range
                           ? testing::run_task(get_range(
                                 client, kUrl, c.range->first, c.range->second))
                           : testing::run_task(get_full(client, kUrl));
    if (c.bytes) {
      // A failed ASSERT leaves the whole test, later rows included, because the next line reads
      // the value.
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(r->view(), object().substr(c.bytes->first, c.bytes->second));
    } else {
      ASSERT_FALSE(r.ok());
      // Compares every link, so an added or lost layer of context fails even when the outer
      // message is right.
      EXPECT_EQ(r.error().chain(), c.chain);
    }
    const auto& sent = client.requests();
    // Has to stop the test on a mismatch, since sent[0] is read next and stands for the only
    // request.
    ASSERT_EQ(sent.size(), c.sent == Sent::kNothing ? 0u : 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].dropped, c.sent == Sent::kDropped);
    }
  }
}

// Checks the requests themselves instead of the answers. The two calls run one after the other, so
// sent[0] is the range request and sent[1] the full one.
TEST(ArchiveFetchTest, SendsOneRangeHeaderAndNothingMore) {
  FakeHttpClient client;
  client.respond("GET", kUrl, testing::serve_object(Buffer(object())));
  ASSERT_TRUE(testing::run_task(get_range(client, kUrl, 0, 512)).ok());
  ASSERT_TRUE(testing::run_task(get_full(client, kUrl)).ok());
  const auto& sent = client.requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].headers.size(), 1u);
  EXPECT_EQ(sent[0].headers[0].name, "Range");
  // The exclusive end 512 becomes the inclusive last byte 511, as the Range header counts.
  EXPECT_EQ(sent[0].headers[0].value, "bytes=0-511");
  EXPECT_TRUE(sent[1].headers.empty());
  for (const auto& request : sent) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.body, "");
  }
}

// Each row scripts a run of answers and expects the waits between them. Without a Retry-After the
// waits are 500 ms and then 1000 ms; a Retry-After of 3 seconds replaces the first with 3000 ms.
// An error that ends the fetch gains the number of attempts made.
TEST(ArchiveFetchTest, SendsAgainWhatMayPassAndTellsTheAttempts) {
  using std::chrono::milliseconds;
  const std::string u = kUrl;
  // `transient` is what marks a failed transfer as worth another try: the row with too many
  // redirects leaves it unset and expects a single attempt.
  const FakeAnswer refused{.error = "Connection refused", .transient = true};
  const FakeAnswer cut{.body = Buffer(object().substr(0, 10)),
                       .body_error = "transfer closed",
                       .transient = true};
  const FakeAnswer range_ok = part(0, 512, "bytes 0-511/1000");
  struct Case {
    const char* name;
    // Served in order, with the last one repeated when more are asked for: "retries run out" lists
    // one refusal and expects three requests.
    std::vector<FakeAnswer> answers;
    bool range;
    std::string error;  // "" for the object, or the range, fetched
    // One entry for each repeat, in order; empty when the first attempt settles the matter.
    std::vector<milliseconds> waits;
  };
  const Case cases[] = {
      {"503, then the object",
       {{.status = 503}, whole()},
       false,
       "",
       {milliseconds(500)}},
      {"a reset, then a cut body, then the object",
       {refused, cut, whole()},
       false,
       "",
       {milliseconds(500), milliseconds(1000)}},
      {"Retry-After in seconds",
       {{.status = 429, .headers = {{"Retry-After", "3"}}}, whole()},
       false,
       "",
       {milliseconds(3000)}},
      {"retries run out",
       {refused},
       false,
       "request failed: " + u + ": Connection refused after 3 attempts",
       {milliseconds(500), milliseconds(1000)}},
      {"a 404 is not retried",
       {{.status = 404}},
       false,
       "unsuccessful response: " + u +
           ": HTTP client error 404 Not Found for " + u + " after 1 attempt",
       {}},
      {"nor a failure for good",
       {{.error = "Maximum (10) redirects followed"}},
       false,
       "request failed: " + u + ": Maximum (10) redirects followed after 1 " +
           "attempt",
       {}},
      {"a Retry-After beyond the maximum fails at once",
       {{.status = 503, .headers = {{"Retry-After", "301"}}}},
       false,
       "unsuccessful response: " + u +
           ": HTTP server error 503 Service Unavailable for " + u +
           " after 1 attempt",
       {}},
      {"range: 503 dropped unread, then the range",
       {{.status = 503}, range_ok},
       true,
       "",
       {milliseconds(500)}},
      {"range ignored",
       {whole()},
       true,
       "expected HTTP 206, got 200 OK: " + u + " after 1 attempt",
       {}},
      {"range cut short, then whole",
       {[&] {
          // Keeps the 206 and its valid Content-Range, so the attempt fails while reading the body
          // and not at the header checks.
          FakeAnswer a = range_ok;
          a.body = Buffer(object().substr(0, 10));
          a.body_error = "transfer closed";
          a.transient = true;
          return a;
        }(),
        range_ok},
       true,
       "",
       {milliseconds(500)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    client.respond("GET", kUrl, testing::in_turn(c.answers));
    std::vector<milliseconds> waits;
    // Two retries allow three attempts at most. `waits` is declared first so that it outlives the
    // retrier that records into it.
    auto retrier = testing::recording_retrier(2, waits);
    Result<Buffer> r =
        c.range
            ? testing::run_task(get_range(client, kUrl, 0, 512, retrier.get()))
            : testing::run_task(get_full(client, kUrl, retrier.get()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      // Range rows all ask for [0, 512), so the result is the first 512 bytes, or all 1000 for a
      // full fetch.
      EXPECT_EQ(r->view(), object().substr(0, c.range ? 512 : 1000));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().joined(), c.error);
    }
    EXPECT_EQ(waits, c.waits);
    // Each wait comes before exactly one repeat, so two waits mean three requests. This catches a
    // repeat sent without waiting as well as a wait with no request after it.
    EXPECT_EQ(client.requests().size(), waits.size() + 1);
  }
  // No request, nothing to tell.
  FakeHttpClient client;
  std::vector<milliseconds> waits;
  auto retrier = testing::recording_retrier(2, waits);
  Result<Buffer> r =
      testing::run_task(get_range(client, kUrl, 5, 5, retrier.get()));
  ASSERT_FALSE(r.ok());
  // Compared in full, so an "after 0 attempts" added by the retrier would fail here.
  EXPECT_EQ(r.error().joined(), "invalid byte range 5-5 for " + u);
  EXPECT_TRUE(client.requests().empty());
}

// The real client refuses these before any connection, so no server is
// needed to see how a fetch reports them.
TEST(ArchiveFetchTest, UnparsableUrlFailsAsASendFailure) {
  auto client = CurlHttpClient::create({});
  ASSERT_TRUE(client.ok()) << client.error().joined();
  // In turn: no scheme, a scheme without a host, and a host without a scheme.
  for (std::string url : {"not a url", "https://", "//127.0.0.1/x"}) {
    Result<Buffer> full = testing::run_task(get_full(**client, url));
    ASSERT_FALSE(full.ok()) << url;
    // One link from the fetch and one from the client. Only the fetch's own message is compared,
    // so the client's wording may change.
    ASSERT_EQ(full.error().chain().size(), 2u) << full.error().joined();
    EXPECT_EQ(full.error().message(), "request failed: " + url);
    // The range 0 to 1 is valid, so the failure has to come from the client and not from the range
    // check.
    Result<Buffer> range = testing::run_task(get_range(**client, url, 0, 1));
    ASSERT_FALSE(range.ok()) << url;
    ASSERT_EQ(range.error().chain().size(), 2u) << range.error().joined();
    EXPECT_EQ(range.error().message(), "range request failed: " + url);
  }
}

}  // namespace
}  // namespace ad
