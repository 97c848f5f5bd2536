// xbrl_download_url against scripted answers, and once against a local
// HTTPS service for what only a real redirect shows.

#include "fetch/xbrl_link.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "fake_retrier.h"
#include "http/curl_http_client.h"
#include "test_server.h"
#include "test_util.h"
#include "xbrl_service.h"

namespace ad {
namespace {

// The key goes verbatim into the expected error texts, while SendsTheKeyPathAndBearerHeader spells
// the same path out literally in its request body, so the two must change together.
constexpr const char* kKey = "sec-filings/xbrl/D/A.json.zst";
using testing::kApiKey;
using testing::kXbrlEndpoint;

using Chain = std::vector<std::string>;
using testing::FakeHttpClient;

// Runs the request to its end and returns one of three outcomes: an error, an empty optional for a
// 404, or the URL. No retrier is passed, so the errors seen through this helper carry no "after N
// attempts" suffix, unlike those in SendsAgainWhatMayPassButNeverA404.
Result<std::optional<std::string>> ask(HttpClient& client, std::string endpoint,
                                       std::string api_key = kApiKey) {
  return testing::run_task(
      xbrl_download_url(client, std::move(endpoint), std::move(api_key), kKey));
}

// The rows follow the order of the decisions. The status comes first, so a 404 means not found
// even when its body is a perfect success answer, and 403 or 500 is a rejection. Only then must
// the body parse as JSON, hold `success` as true, and hold a string at data.download_url.
TEST(XbrlLinkTest, InterpretsTheAnswer) {
  const std::string failed =
      std::string("XBRL download-link request failed for ") + kKey;
  const std::string rejected =
      std::string("XBRL download-link request rejected for ") + kKey;
  const std::string no_url = "XBRL download-link response has no download_url";
  const std::string decoding = "error decoding response body";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> url;  // when `chain` is empty
    Chain chain;  // expected error; a cause "*" is checked as present only
  };
  // `success` counts only as the JSON value true: the string "true" and the number 1 both end in
  // the failure text, the latter despite a usable download_url. The service's `error` value is
  // written back as compact JSON, so {"a": [1, 2]} becomes {"a":[1,2]}, and an absent one reads
  // null. An empty URL string is passed on as it is.
  const Case cases[] = {
      {404, "not json", std::nullopt, {}},
      {404,
       R"({"success":true,"data":{"download_url":"https://x/y"}})",
       std::nullopt,
       {}},
      {200,
       R"({"success":true,"data":{"download_url":"https://x/y?a=1"}})",
       "https://x/y?a=1",
       {}},
      {201,
       R"( {"success":true,"data":{"download_url":""},"more":1} )",
       "",
       {}},
      {500,
       "{}",
       {},
       {rejected,
        std::string("HTTP server error 500 Internal Server Error for ") +
            kXbrlEndpoint}},
      {403,
       "",
       {},
       {rejected,
        std::string("HTTP client error 403 Forbidden for ") + kXbrlEndpoint}},
      {200, "not json", {}, {decoding, "*"}},
      {200, R"({"success":true} x)", {}, {decoding, "*"}},
      {200, "", {}, {decoding, "*"}},
      {200,
       R"({"success":false,"error":"no \"such\" key"})",
       {},
       {failed + R"(: "no \"such\" key")"}},
      {200, R"({"success":false})", {}, {failed + ": null"}},
      {200, R"([{"success":true}])", {}, {failed + ": null"}},
      {200,
       R"({"success":"true","error":{"a": [1, 2]}})",
       {},
       {failed + R"(: {"a":[1,2]})"}},
      {200,
       R"({"success":1,"error":null,"data":{"download_url":"u"}})",
       {},
       {failed + ": null"}},
      {200, R"({"success":true})", {}, {no_url}},
      {200, R"({"success":true,"data":{"download_url":5}})", {}, {no_url}},
      {200, R"({"success":true,"data":{"download_url":null}})", {}, {no_url}},
      {200, R"({"success":true,"download_url":"u"})", {}, {no_url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    FakeHttpClient client;
    client.answer("POST", kXbrlEndpoint,
                  {.status = c.status, .body = Buffer(c.body)});
    auto r = ask(client, kXbrlEndpoint);
    // A refusal's body is never read.
    ASSERT_EQ(client.requests().size(), 1u);
    // Holds for the 404 rows too, although they are no error to the caller. A 200 whose body fails
    // to parse must not count as dropped.
    EXPECT_EQ(client.requests()[0].dropped, c.status >= 400);
    if (c.chain.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      // Compares optionals, so the 404 rows need an empty one, while the 201 row needs one that
      // holds "". The two are not equal.
      EXPECT_EQ(*r, c.url);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const Chain& got = r.error().chain();
    // The lengths must agree before the loop, which indexes the expected chain by the position in
    // the received one.
    ASSERT_EQ(got.size(), c.chain.size()) << r.error().joined();
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.chain[i] != "*") {
        EXPECT_EQ(got[i], c.chain[i]);
      }
    }
    // The key must not show up at any level of the error, since joined texts may end up in logs.
    EXPECT_EQ(r.error().joined().find(kApiKey), std::string::npos);
  }
}

TEST(XbrlLinkTest, SendsTheKeyPathAndBearerHeader) {
  FakeHttpClient client;
  client.answer(
      "POST", kXbrlEndpoint,
      {.body = Buffer(
           R"({"success":true,"data":{"download_url":"https://x/y"}})")});
  // An empty key is not refused: the request still goes out, with nothing after "Bearer ". The one
  // scripted answer serves both rounds.
  for (std::string api_key : {std::string(kApiKey), std::string()}) {
    auto r = ask(client, kXbrlEndpoint, api_key);
    ASSERT_TRUE(r.ok()) << r.error().joined();
  }
  const auto& sent = client.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].url, kXbrlEndpoint);
    EXPECT_EQ(sent[i].body, R"({"path":"sec-filings/xbrl/D/A.json.zst"})");
    // Pins the exact set and order of headers, as the checks below go by index. Only the one with
    // the key is marked sensitive.
    ASSERT_EQ(sent[i].headers.size(), 2u);
    EXPECT_EQ(sent[i].headers[0].name, "Authorization");
    EXPECT_TRUE(sent[i].headers[0].sensitive);
    EXPECT_EQ(sent[i].headers[1].name, "Content-Type");
    EXPECT_EQ(sent[i].headers[1].value, "application/json");
    EXPECT_FALSE(sent[i].headers[1].sensitive);
  }
  EXPECT_EQ(sent[0].headers[0].value, std::string("Bearer ") + kApiKey);
  EXPECT_EQ(sent[1].headers[0].value, "Bearer ");
}

TEST(XbrlLinkTest, FailsBeforeSendingWhenTheRequestCannotBeMade) {
  const std::string failed =
      std::string("XBRL download-link request failed for ") + kKey;
  const std::string secret = kApiKey;
  // Each key is the valid one plus a control character: line feed, carriage return, NUL, 0x01 or
  // 0x7f. The NUL is added as a one-character std::string because appending the literal "\0" would
  // add nothing and leave a valid key.
  for (const std::string& api_key :
       {secret + "\nX-Injected: 1", secret + "\r",
        secret + std::string(1, '\0'), secret + "\x01", secret + "\x7f"}) {
    FakeHttpClient client;
    auto r = ask(client, kXbrlEndpoint, api_key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              (Chain{failed,
                     "API key holds a character not allowed in a header "
                     "value"}));
    // The error alone would not show when the check ran; the empty record shows that nothing was
    // sent.
    EXPECT_TRUE(client.requests().empty());
  }
  // The real client refuses a URL it cannot parse before any connection.
  auto client = CurlHttpClient::create({});
  ASSERT_TRUE(client.ok()) << client.error().joined();
  auto r = ask(**client, "not a url");
  ASSERT_FALSE(r.ok());
  // The inner cause is the client's own wording, so only its presence is checked, by the chain's
  // length of 2: the request's text and one cause.
  EXPECT_EQ(r.error().chain().size(), 2u) << r.error().joined();
  EXPECT_EQ(r.error().message(), failed);
  EXPECT_EQ(r.error().joined().find(kApiKey), std::string::npos);
}

// Without any HTTP status the outer text says "failed", not "rejected", and the client's error
// follows unchanged as the cause.
TEST(XbrlLinkTest, NoAnswerFailsWithTheClientsError) {
  const std::string failed =
      std::string("XBRL download-link request failed for ") + kKey;
  const std::string cause = "Couldn't connect to server";
  FakeHttpClient client;
  client.answer("POST", kXbrlEndpoint, {.error = cause});
  auto r = ask(client, kXbrlEndpoint);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), (Chain{failed, cause}));
}

TEST(XbrlLinkTest, SendsAgainWhatMayPassButNeverA404) {
  using std::chrono::milliseconds;
  const std::string link =
      R"({"success":true,"data":{"download_url":"https://x/y"}})";
  const std::string rejected =
      std::string("XBRL download-link request rejected for ") + kKey;
  struct Case {
    const char* name;
    std::vector<testing::FakeAnswer> answers;
    std::optional<std::string> url;
    std::string error;  // when not found or failed; "" for not found
    size_t requests;
  };
  // The attempt count is part of the expected text even when nothing was repeated: "after 1
  // attempt" for the 403, "after 3 attempts" for the 503. A 404 gives no error, hence no count.
  const Case cases[] = {
      {"500, then the link",
       {{.status = 500}, {.body = Buffer(link)}},
       "https://x/y",
       "",
       2},
      {"a refused connection, then the link",
       {{.error = "Couldn't connect to server", .transient = true},
        {.body = Buffer(link)}},
       "https://x/y",
       "",
       2},
      {"404 is not found at once", {{.status = 404}}, std::nullopt, "", 1},
      {"403 is not retried",
       {{.status = 403}},
       std::nullopt,
       rejected + ": HTTP client error 403 Forbidden for " + kXbrlEndpoint +
           " after 1 attempt",
       1},
      {"503 until the retries run out",
       {{.status = 503, .headers = {{"Retry-After", "2"}}}},
       std::nullopt,
       rejected + ": HTTP server error 503 Service Unavailable for " +
           kXbrlEndpoint + " after 3 attempts",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    // The 503 row scripts a single answer but expects three requests, so it relies on the last
    // answer being given again.
    client.respond("POST", kXbrlEndpoint, testing::in_turn(c.answers));
    std::vector<milliseconds> waits;
    // The 2 counts retries on top of the first send, which makes 3 requests at most.
    auto retrier = testing::recording_retrier(2, waits);
    auto r = testing::run_task(
        xbrl_download_url(client, kXbrlEndpoint, kApiKey, kKey, retrier.get()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(*r, c.url);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().joined(), c.error);
    }
    EXPECT_EQ(client.requests().size(), c.requests);
    // Every repeat must carry the key as the first send did; a request whose headers were used up
    // by the first attempt would fail here.
    for (const auto& request : client.requests()) {
      EXPECT_EQ(request.header("authorization"),
                std::string("Bearer ") + kApiKey);
    }
  }
}

// The real client with a real redirect: from "127.0.0.1" to "localhost",
// the same service, it follows without the key.
TEST(XbrlLinkRedirectTest, KeyIsNotSentToAnotherHostOnRedirect) {
  auto service = testing::start_xbrl_service();
  auto client = testing::make_xbrl_client();
  // The final stop: its answer holds the URL "u", which appears nowhere else, so getting "u" back
  // proves that the redirect was followed.
  std::string target = testing::xbrl_service_url(
      *service, 200, R"({"success":true,"data":{"download_url":"u"}})");
  target.replace(target.find("127.0.0.1"), 9, "localhost");
  std::string endpoint = testing::xbrl_service_url(*service, 200, "");
  // Swaps the query for a `location` one. The target has a query of its own, so it is
  // percent-encoded to stay a single parameter value.
  endpoint = endpoint.substr(0, endpoint.find('?')) +
             "?location=" + testing::percent_encode(target);
  auto r = ask(*client, endpoint);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, std::optional<std::string>("u"));
  auto requests = testing::xbrl_service_requests(*service);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::request_header(requests[0], "authorization"),
            std::string("Bearer ") + kApiKey);
  // Starts as true, so the check passes only if the lookup itself reports the header as absent.
  bool present = true;
  testing::request_header(requests[1], "authorization", &present);
  EXPECT_FALSE(present);
  // rfind with position 0 is a prefix test, which leaves the port after the host name free.
  EXPECT_EQ(testing::request_header(requests[1], "host").rfind("localhost", 0),
            0u);
}

}  // namespace
}  // namespace ad
