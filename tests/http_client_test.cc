/*
 * Sends requests through the curl-backed HTTP client to a local TLS test server, then compares the
 * client's result with the requests the server recorded. Plain exchanges run one at a time to
 * completion, while the concurrency, cancellation and shutdown tests spawn coroutines on an
 * io_context of their own. A response carries two verdicts: the outer Result fails when no usable
 * head came, and body_status, or the stream's last read, tells how the body ended. Tests that pass
 * a MemoryBudget also check that it is back to zero once the response and the pieces read from it
 * are dropped.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "http/body_channel.h"
#include "http/curl_http_client.h"
#include "main/environment.h"
#include "memory/memory_budget.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using boost::asio::awaitable;
using testing::TempDir;
using testing::TestServer;

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The byte at `offset` of the objects that the stream tests serve.
char streamed_byte(uint64_t offset) {
  // The first term alone repeats every 256 bytes, so a slip by a multiple of 256 would go unseen;
  // the second term adds one more every 4093 bytes. Offset 0 gives 0, while offset 4096 gives
  // 28672 + 1, which is 1 in the low eight bits, so a lost or doubled block of 4096 bytes shows.
  return static_cast<char>(offset * 7 + offset / 4093);
}

// What a stream gave, read to its end.
struct StreamRead {
  // With `keep` false this holds the count of bytes read, written in decimal, not the bytes
  // themselves.
  std::string bytes;
  Status verdict;
};

// Reads `stream` to its end, keeping the bytes when `keep` (else checking
// each against streamed_byte from `first` on, and counting them).
awaitable<StreamRead> read_stream(BodyStream& stream, bool keep,
                                  uint64_t first = 0) {
  StreamRead read;
  uint64_t offset = first;
  // The stream speaks in three ways: an error ends it and becomes the verdict, an empty vector is
  // its regular end and leaves the verdict as constructed, and anything else is the next run of
  // bytes. Bytes that came before an error stay counted, which the tests of bodies cut short rely
  // on.
  for (;;) {
    Result<std::vector<Buffer>> pieces = co_await stream.next();
    if (!pieces.ok()) {
      read.verdict = std::move(pieces).error();
      break;
    }
    if (pieces->empty()) break;
    for (const Buffer& piece : *pieces) {
      if (keep) read.bytes += piece.view();
      // The comparison runs whether or not `keep` is set, so kept bytes must follow streamed_byte
      // too. `first` has to be the object's offset of the next unread byte: a caller that already
      // took some pieces passes their total size. The first mismatch returns at once, since each
      // later byte would probably fail as well; without `keep`, `bytes` is then still empty and
      // the caller's check of the count fails too.
      for (char byte : piece.view()) {
        if (byte != streamed_byte(offset)) {
          ADD_FAILURE() << "byte " << offset << " differs";
          co_return read;
        }
        ++offset;
      }
    }
  }
  if (!keep) read.bytes = std::to_string(offset - first);
  co_return read;
}

// Each test gets its own directory, server and record of requests. server_ is built from the path
// of files_, so files_ has to stay declared before it; that order also destroys the server before
// the directory. The constructor body and serve_streamed write files after the server exists, so a
// file has only to be there before it is requested.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    testing::write_file(files_ / "a.txt", "hello, archive\n");
    std::string big;
    for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
    testing::write_file(files_ / "big.bin", big);
    big_ = big;
  }

  // Blocks until the exchange is over, so requests sent through it on one client run strictly in
  // turn. Tests that need two requests in flight use co_spawn instead.
  Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
    return testing::run_task(client.send(std::move(request)));
  }

  // Runs `then` on `io` once the server holds a stalled request.
  void once_stalled(boost::asio::io_context& io, HttpClient& client,
                    std::function<void()> then) {
    // The probe goes through the same client as the stalled request, so that client must be able
    // to run both at once. `then` is the coroutine's last step: it may destroy the client or stop
    // `io`, because nothing after it touches either.
    boost::asio::co_spawn(
        io,
        [this, &client, then = std::move(then)]() -> awaitable<void> {
          Result<HttpResponse> r =
              co_await client.send(get(server_.url("/await-stall")));
          EXPECT_TRUE(r.ok()) << r.error().joined();
          then();
        },
        boost::asio::detached);
  }

  // Serves `size` bytes of streamed_byte as `name`; returns them.
  std::string serve_streamed(const std::string& name, uint64_t size) {
    // The whole object is built in memory and also returned, so a test can compare a body with it
    // or with a part of it.
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = streamed_byte(i);
    testing::write_file(files_ / name, bytes);
    return bytes;
  }

  // A client trusting the server, its bodies held in `budget`, with the
  // byte cap `cap`.
  std::shared_ptr<HttpClient> budgeted_client(
      std::shared_ptr<MemoryBudget> budget,
      std::optional<uint64_t> cap = std::nullopt) {
    return testing::make_client(server_, {.max_workers = 4,
                                          .memory_budget = std::move(budget),
                                          .max_bytes_per_second = cap});
  }

  // The one request the server received (an empty object, failing the
  // test, when it received another number).
  boost::json::object only_request() const {
    std::vector<boost::json::object> requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.size() == 1 ? requests[0] : boost::json::object();
  }

  TempDir files_;
  TestServer server_{files_.path()};
  std::string big_;
};

// The body is 15 bytes with its newline, which is the Content-Length expected, and the header is
// asked for in mixed case because the lookup must ignore case. `present` starts as true, so a
// lookup that never wrote its answer would fail the test rather than pass it.
TEST_F(HttpClientTest, SendsTheRunsFixedSettings) {
  auto client = testing::make_client(server_);
  Result<HttpResponse> r = send(*client, get(server_.url("/a.txt")));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.view(), "hello, archive\n");
  EXPECT_TRUE(r->body_status.ok());
  EXPECT_EQ(r->header("CONTENT-length"), "15");
  EXPECT_EQ(r->url, server_.url("/a.txt"));

  const boost::json::object seen = only_request();
  EXPECT_EQ(seen.at("version").as_string(), "HTTP/1.1");
  EXPECT_EQ(testing::request_header(seen, "user-agent"), "velmarik-hub");
  EXPECT_EQ(testing::request_header(seen, "accept"), "*/*");
  for (const char* absent : {"accept-encoding", "expect", "te"}) {
    bool present = true;
    testing::request_header(seen, absent, &present);
    EXPECT_FALSE(present) << absent;
  }
}

TEST_F(HttpClientTest, PostsBodyAndHeaders) {
  auto client = testing::make_client(server_);
  HttpRequest request = get(server_.url("/echo"));
  request.method = "POST";
  request.body = R"({"key":"value"})";
  // The value ends in a space, and the server must see that space: the client may not trim what it
  // is given.
  request.headers = {{"Authorization", "Bearer ", true},
                     {"Content-Type", "application/json"}};
  Result<HttpResponse> r = send(*client, std::move(request));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->body.view(), R"({"key":"value"})");
  const boost::json::object seen = only_request();
  EXPECT_EQ(seen.at("method").as_string(), "POST");
  EXPECT_EQ(testing::request_header(seen, "authorization"), "Bearer ");
  EXPECT_EQ(testing::request_header(seen, "content-type"), "application/json");
  bool expect = true;
  testing::request_header(seen, "expect", &expect);
  EXPECT_FALSE(expect);
}

// Both headers are refused before anything reaches the server, as the empty request list shows.
// The message for a bad value names the header but leaves the value out, so a credential does not
// end up in an error text; a bad name is quoted, since it is itself what is wrong.
TEST_F(HttpClientTest, RefusesHeadersThatCannotBeSent) {
  auto client = testing::make_client(server_);
  struct Case {
    HttpHeader header;
    std::string message;
  };
  const Case cases[] = {
      {{"Authorization", "Bearer se\r\ncret", true},
       "invalid value for HTTP header Authorization"},
      {{"Bad Name", "x"}, "invalid HTTP header name \"Bad Name\""},
  };
  for (const Case& c : cases) {
    HttpRequest request = get(server_.url("/a.txt"));
    request.headers = {c.header};
    Result<HttpResponse> r = send(*client, std::move(request));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().joined(), c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(CheckHeaderTest, AllowsOnlyWhatOneFieldLineCanCarry) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // "" when the header can be sent
  };
  // Values may hold blanks, tabs and bytes from 0x80 up, and may be empty; other control bytes and
  // 0x7f are refused. Names are narrower: they may not be empty or hold a space, a colon, a quote
  // or a byte outside ASCII. The NUL case gives its length of 3 because the literal would
  // otherwise end at the NUL and test the harmless value "a". A quote inside a refused name comes
  // back escaped.
  const Case cases[] = {
      {"Authorization", "Bearer ", ""},
      {"X-Odd_Token.~!#$%&'*+-^`|", "v", ""},
      {"X-Blanks", " \tinside and around\t ", ""},
      {"X-Obs-Text", "caf\xc3\xa9 \xff", ""},
      {"X-Empty", "", ""},
      {"X-All-Visible", "!\"#/:;<=>?@[\\]{}~", ""},
      {"Authorization", "Bearer se\r\ncret",
       "invalid value for HTTP header Authorization"},
      {"X-Lf", "a\nb", "invalid value for HTTP header X-Lf"},
      {"X-Nul", std::string("a\0b", 3), "invalid value for HTTP header X-Nul"},
      {"X-Control", "a\x01", "invalid value for HTTP header X-Control"},
      {"X-Escape", "\x1b[0m", "invalid value for HTTP header X-Escape"},
      {"X-Del", "a\x7f", "invalid value for HTTP header X-Del"},
      {"", "x", "invalid HTTP header name \"\""},
      {"Bad Name", "x", "invalid HTTP header name \"Bad Name\""},
      {"Bad:Name", "x", "invalid HTTP header name \"Bad:Name\""},
      {"X-Quote\"", "x", "invalid HTTP header name \"X-Quote\\\"\""},
      {"X-\xc3\xa9", "x", "invalid HTTP header name \"X-\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    Status s = check_header(c.name, c.value);
    EXPECT_EQ(s.ok() ? "" : s.error().joined(), c.error) << c.name;
  }
}

// The client port that the server saw identifies the connection: equal ports over the three
// requests mean that it was kept open between separate runs, not opened anew.
TEST_F(HttpClientTest, ReusesOneConnectionForRequestsInTurn) {
  auto client = testing::make_client(server_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(*client, get(server_.url("/a.txt"))).ok());
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("peer_port"), requests[1].at("peer_port"));
  EXPECT_EQ(requests[1].at("peer_port"), requests[2].at("peer_port"));
}

TEST_F(HttpClientTest, ManyConcurrentRequestsOnOneClientComplete) {
  auto client = testing::make_client(server_);
  constexpr int kRequests = 40;
  // Sized up front, so each coroutine fills its own slot and no slot moves while requests are in
  // flight. An empty slot after io.run() means that its request never completed.
  std::vector<std::optional<Result<HttpResponse>>> results(kRequests);
  boost::asio::io_context io;
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          HttpRequest request = get(server_.url("/big.bin"));
          // Range ends are inclusive: i = 1 asks for bytes 1000 to 2999, which is 2000 bytes, and
          // the last one, i = 39, ends at 40999, well inside the 100000-byte file. The file
          // repeats every 26 bytes and 1000 leaves a remainder of 12, so the body for i = 0 starts
          // with 'a' and that for i = 1 with 'm'; bodies swapped between neighbours are noticed.
          request.headers = {{"Range", "bytes=" + std::to_string(i * 1000) +
                                           "-" +
                                           std::to_string(i * 1000 + 1999)}};
          results[i].emplace(co_await client->send(std::move(request)));
        },
        boost::asio::detached);
  }
  io.run();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_TRUE(results[i]->ok()) << i << ": " << results[i]->error().joined();
    EXPECT_EQ((*results[i])->status, 206) << i;
    EXPECT_EQ((*results[i])->body.view(), big_.substr(i * 1000, 2000)) << i;
  }
}

TEST_F(HttpClientTest, VerifiesTheServerAgainstTrustedRootsOnly) {
  struct Case {
    const char* name;
    std::string extra_ca_file;
    std::map<std::string, std::string> process_env;
  };
  const Case cases[] = {
      {"built-in roots only", "", {}},
      {"unrelated extra CA", testing::test_certs().other_ca_file, {}},
      // The host's store is never consulted, whatever curl's own variables
      // say.
      {"curl's CA variable",
       "",
       {{"CURL_CA_BUNDLE", server_.ca_file()},
        {"SSL_CERT_FILE", server_.ca_file()}}},
  };
  for (const Case& c : cases) {
    // The variables are set before the client is created and stay until the request is done, so
    // they would take effect whether they were read at creation or at connection time. They are
    // removed before the assertions, because a failing ASSERT leaves the test at once and would
    // leak them into later ones.
    for (const auto& [name, value] : c.process_env) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    auto client = CurlHttpClient::create(
        {.max_workers = 1, .extra_roots = {c.extra_ca_file, kExtraCaFileVar}});
    ASSERT_TRUE(client.ok()) << c.name;
    Result<HttpResponse> r = send(**client, get(server_.url("/a.txt")));
    for (const auto& [name, value] : c.process_env) unsetenv(name.c_str());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos)
        << c.name << ": " << r.error().joined();
  }
  // The handshake fails before any HTTP is spoken, so the server has no request on record.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, FollowsRedirectsWithinLimits) {
  auto client = testing::make_client(server_);
  struct Case {
    std::string query;
    bool ok;
  };
  // Ten redirects are followed and an eleventh is an error. The count in the query falls to zero
  // along the way, so each chain that succeeds must report the URL ending in redirect=0, not the
  // one asked for. A redirect to another scheme, ftp or file, fails the whole request instead of
  // returning the redirect response.
  const Case cases[] = {
      {"?redirect=1", true},
      {"?redirect=10", true},
      {"?redirect=11", false},
      {"?location=ftp://127.0.0.1/a.txt", false},
      {"?location=file:///etc/hostname", false},
  };
  for (const Case& c : cases) {
    Result<HttpResponse> r =
        send(*client, get(server_.url("/a.txt" + c.query)));
    ASSERT_EQ(r.ok(), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(r->status, 200) << c.query;
      EXPECT_EQ(r->body.view(), "hello, archive\n") << c.query;
      EXPECT_EQ(r->url, server_.url("/a.txt?redirect=0")) << c.query;
    }
  }
}

// Once a head has arrived, the result is a response even if the body fails. Callers therefore have
// to check body_status as well: status 200 alone does not mean that the body is complete.
TEST_F(HttpClientTest, ReportsABodyCutShortAfterTheHead) {
  auto client = testing::make_client(server_);
  Result<HttpResponse> r =
      send(*client, get(server_.url("/big.bin?truncate=100")));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_status.ok());
}

// What sending again may mend is marked so (Error::transient): a refused
// connection, a reset before the head, a body cut short; not a refused
// redirect, nor a body that the caller dropped.
TEST_F(HttpClientTest, MarksTheFailuresThatMayPass) {
  auto client = testing::make_client(server_);
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/a";
  for (const std::string& url : {refused, server_.url("/a.txt?reset=1")}) {
    Result<HttpResponse> r = send(*client, get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(r.error().transient()) << r.error().joined();
  }
  Result<HttpResponse> ftp =
      send(*client, get(server_.url("/a.txt?location=ftp://127.0.0.1/a")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_FALSE(ftp.error().transient()) << ftp.error().joined();

  Result<HttpResponse> cut =
      send(*client, get(server_.url("/big.bin?truncate=100")));
  ASSERT_TRUE(cut.ok()) << cut.error().joined();
  ASSERT_FALSE(cut->body_status.ok());
  EXPECT_TRUE(cut->body_status.error().transient());
  HttpRequest unread = get(server_.url("/big.bin"));
  // Refusing the head is the caller's own decision, so sending again would end the same way; the
  // error it leaves in body_status must not count as transient.
  unread.accept_head = [](const HttpResponseHead&) { return false; };
  Result<HttpResponse> dropped = send(*client, std::move(unread));
  ASSERT_TRUE(dropped.ok()) << dropped.error().joined();
  ASSERT_FALSE(dropped->body_status.ok());
  EXPECT_FALSE(dropped->body_status.error().transient());
}

// The callback returns false for the 200 that the server sends, which drops the body but keeps the
// status and headers. The declared length of 100000 can still be read while the body is empty, so
// a caller can learn an object's size without holding it.
TEST_F(HttpClientTest, AcceptHeadCanDropTheResponseUnread) {
  auto client = testing::make_client(server_);
  HttpRequest request = get(server_.url("/big.bin"));
  request.accept_head = [](const HttpResponseHead& head) {
    return head.status != 200;
  };
  Result<HttpResponse> r = send(*client, std::move(request));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "100000");
  ASSERT_FALSE(r->body_status.ok());
  EXPECT_EQ(r->body_status.error().joined(), "response dropped unread");
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpClientTest, UsesTheConfiguredProxyOnly) {
  // Nothing listens on this port, so a request sent through the proxy must fail and one sent
  // directly succeeds; `ok` thus tells which route was taken.
  const std::string dead_proxy =
      "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    const char* name;
    ProxyEnv proxies;
    bool ok;
  };
  const Case cases[] = {
      {"no proxy", {}, true},
      {"https proxy", {.https = dead_proxy}, false},
      {"all proxy", {.all = dead_proxy}, false},
      {"http proxy is not for https", {.http = dead_proxy}, true},
      {"excluded host", {.https = dead_proxy, .no_proxy = "127.0.0.1"}, true},
  };
  // curl must not read the process environment behind the client's back.
  setenv("https_proxy", dead_proxy.c_str(), 1);
  for (const Case& c : cases) {
    auto client =
        testing::make_client(server_, {.max_workers = 4, .proxies = c.proxies});
    Result<HttpResponse> r = send(*client, get(server_.url("/a.txt")));
    // EXPECT rather than ASSERT, so that a failing case still reaches the unsetenv below.
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
  unsetenv("https_proxy");
}

TEST(HttpClientCreateTest, RefusesABadExtraCaFile) {
  TempDir dir;
  testing::write_file(dir / "garbage.pem", "not a certificate\n");
  testing::write_file(dir / "empty.pem", "");
  testing::write_file(
      dir / "broken.pem",
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // The paths cover a file that is absent, a directory, text without a certificate block, an empty
  // file, and a block whose contents do not decode. Each must fail when the client is created, not
  // at its first request, with a message that names both the setting and the path.
  for (std::string path : {dir / "missing.pem", dir.path(), dir / "garbage.pem",
                           dir / "empty.pem", dir / "broken.pem"}) {
    auto client = CurlHttpClient::create(
        {.max_workers = 1, .extra_roots = {path, kExtraCaFileVar}});
    ASSERT_FALSE(client.ok()) << path;
    const std::string& message = client.error().message();
    EXPECT_TRUE(message.starts_with("VELMARIK_EXTRA_CA_FILE: ")) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
  }
}

TEST(HttpStatusTest, FormatsCodeAndReasonPhrase) {
  struct Case {
    long status;
    std::string text;
  };
  const Case cases[] = {{200, "200 OK"},
                        {206, "206 Partial Content"},
                        {416, "416 Range Not Satisfiable"},
                        {599, "599 <unknown status code>"}};
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);

  HttpResponse response;
  response.url = "https://h/x";
  // Only 400 to 599 count as errors: 399 and 600 lie just outside on either side and pass. Below
  // 500 the message blames the client, from there on the server.
  for (long ok : {200L, 204L, 304L, 399L, 600L}) {
    response.status = ok;
    EXPECT_TRUE(response.error_for_status().ok()) << ok;
  }
  response.status = 404;
  EXPECT_EQ(response.error_for_status().error().joined(),
            "HTTP client error 404 Not Found for https://h/x");
  response.status = 503;
  EXPECT_EQ(response.error_for_status().error().joined(),
            "HTTP server error 503 Service Unavailable for https://h/x");
}

// A body is held within the client's memory budget. One that can never fit,
// or that finds no room and cannot wait for it, keeps its head and names the
// budget; one that finds no room now is fetched again once there is room.
TEST_F(HttpClientTest, HoldsBodiesWithinTheMemoryBudget) {
  const std::string exceeds =
      "response body does not fit in memory: 100000 bytes exceed the memory "
      "budget of 50000 bytes (VELMARIK_MEMORY_BUDGET)";
  const std::string cannot_wait =
      "response body does not fit in memory: 160000 bytes exceed the memory "
      "budget of 150000 bytes (VELMARIK_MEMORY_BUDGET)";
  struct Case {
    uint64_t limit;
    uint64_t taken;  // held by the caller, beside the body
    bool named;      // the request names those bytes as held
    bool freed;      // they go once the first attempt found no room
    size_t requests;
    std::string body_status;  // empty: the whole body arrived
  };
  // The body is 100000 bytes. Against a limit of 50000 it can never fit, so one request settles
  // it. With 60000 bytes taken and named as held, 60000 + 100000 = 160000 exceeds 150000, and
  // waiting is pointless because the waiting caller holds those bytes itself. With the same bytes
  // unnamed, the client waits; the callback lets them go, 100000 then fits, and the second request
  // brings the body.
  for (const Case& c : {
           Case{50'000, 0, false, false, 1, exceeds},
           Case{150'000, 60'000, true, false, 1, cannot_wait},
           Case{150'000, 60'000, false, true, 2, ""},
       }) {
    SCOPED_TRACE(c.limit);
    auto budget = std::make_shared<MemoryBudget>(c.limit);
    auto created = CurlHttpClient::create(
        {.max_workers = 4,
         .extra_roots = {server_.ca_file(), kExtraCaFileVar},
         .memory_budget = budget});
    ASSERT_TRUE(created.ok()) << created.error().joined();
    // The server serves all three cases and keeps one growing record, so each case counts from
    // here.
    const size_t before = server_.requests().size();
    HttpRequest request = get(server_.url("/big.bin"));
    request.held = c.named ? c.taken : 0;
    Result<Charge> charge = budget->try_take(c.taken);
    ASSERT_TRUE(charge.ok());
    auto taken = std::make_shared<std::optional<Charge>>(std::move(*charge));
    if (c.freed) {
      // The first attempt's own copy of the callback takes the bytes over;
      // they go back when that attempt's transfer is destroyed, after its
      // body found no room and before the client waits for room.
      request.accept_head = [taken, mine = std::shared_ptr<Charge>()](
                                const HttpResponseHead&) mutable {
        if (*taken) mine = std::make_shared<Charge>(std::move(**taken));
        taken->reset();
        return true;
      };
    }
    Result<HttpResponse> r = send(**created, std::move(request));
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (c.body_status.empty()) {
      EXPECT_TRUE(r->body_status.ok()) << r->body_status.error().joined();
      EXPECT_EQ(r->body.view(), big_);
    } else {
      ASSERT_FALSE(r->body_status.ok());
      EXPECT_EQ(r->body_status.error().joined(), c.body_status);
      EXPECT_EQ(r->body.size(), 0u);
    }
    // The response and the caller's charge both go before the check, so anything still counted
    // would have been left behind by the client, for instance by a first attempt that found no
    // room.
    r = Error("dropped");
    taken->reset();
    EXPECT_EQ(budget->used(), 0u);
  }
}

TEST_F(HttpClientTest, CancellingAnInFlightRequestEndsIt) {
  auto client = testing::make_client(server_);
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::optional<Result<HttpResponse>> stalled;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        stalled.emplace(
            co_await client->send(get(server_.url("/a.txt?stall=1"))));
      },
      boost::asio::bind_cancellation_slot(signal.slot(),
                                          boost::asio::detached));
  once_stalled(io, *client,
               [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->ok());
  EXPECT_EQ(stalled->error().joined(), "request cancelled");
  // The client goes on serving.
  EXPECT_TRUE(send(*client, get(server_.url("/a.txt"))).ok());
}

TEST_F(HttpClientTest, DestroyingTheClientCompletesPendingRequests) {
  auto client = testing::make_client(server_);
  boost::asio::io_context io;
  std::optional<Result<HttpResponse>> stalled;
  // The coroutines reach the client through this reference, which is only used to start requests;
  // after client.reset() it dangles. The stalled request must still complete, or io.run() would
  // have work outstanding and never return.
  HttpClient& ref = *client;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        stalled.emplace(co_await ref.send(get(server_.url("/a.txt?stall=1"))));
      },
      boost::asio::detached);
  once_stalled(io, ref, [&] { client.reset(); });
  io.run();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->ok());
  EXPECT_EQ(stalled->error().joined(),
            "HTTP client shut down before the request finished");
}

TEST_F(HttpClientTest, DestroyingTheContextAbandonsPendingRequests) {
  auto client = testing::make_client(server_);
  // Both flags are declared outside the block because the coroutine's frame is destroyed along
  // with `io`, and the guard in it writes to its flag at that moment.
  bool resumed = false;
  bool frame_destroyed = false;
  struct OnDestroy {
    bool* flag;
    ~OnDestroy() { *flag = true; }
  };
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          OnDestroy guard{&frame_destroyed};
          Result<HttpResponse> r =
              co_await client->send(get(server_.url("/a.txt?stall=1")));
          resumed = true;
        },
        boost::asio::detached);
    // Stopping makes io.run() return with the request still pending, so the frame is alive right
    // after it. Leaving the block destroys the context and with it the frame, without resuming it:
    // the client must cope with a caller that vanishes rather than one that gets an answer.
    once_stalled(io, *client, [&] { io.stop(); });
    io.run();
    EXPECT_FALSE(frame_destroyed);
  }
  EXPECT_TRUE(frame_destroyed);
  EXPECT_FALSE(resumed);
  // The abandoned transfer is gone from the pool; the client still works.
  EXPECT_TRUE(send(*client, get(server_.url("/a.txt"))).ok());
  client.reset();
}

// Above the threshold a 2xx body with a Content-Length is handed over as it
// arrives, whole and in order; any other body arrives whole.
TEST_F(HttpClientTest, StreamsOnly2xxBodiesLargerThanTheThreshold) {
  const uint64_t size = 3 << 20;
  const std::string object = serve_streamed("stream.bin", size);
  auto budget = std::make_shared<MemoryBudget>(64 << 20);
  auto client = budgeted_client(budget);
  struct Case {
    std::string query;
    std::string range;
    uint64_t above;
    long status;
    bool streams;
    std::string body;
    std::string final_query;  // of the URL ended at
  };
  // The threshold itself does not stream: a 3 MiB body with stream_above at 3 MiB arrives whole.
  // What counts is the length of this response, so the range 0-2097151 is measured, and charged,
  // as 2 MiB, not as the whole object. The 404 body exceeds its threshold of 0 and still arrives
  // whole, because of its status.
  for (const Case& c : {
           Case{"", "", 1 << 20, 200, true, object, ""},
           Case{"?redirect=2", "", 1 << 20, 200, true, object, "?redirect=0"},
           Case{"", "bytes=0-2097151", 1 << 20, 206, true,
                object.substr(0, 2 << 20), ""},
           Case{"", "", size, 200, false, object, ""},
           Case{"?status=404", "", 0, 404, false, "status body\n", ""},
       }) {
    SCOPED_TRACE(c.query + c.range + " above " + std::to_string(c.above));
    HttpRequest request = get(server_.url("/stream.bin" + c.query));
    if (!c.range.empty()) request.headers = {{"Range", c.range}};
    request.stream_above = c.above;
    Result<HttpResponse> r = send(*client, std::move(request));
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body_status.ok());
    ASSERT_EQ(r->stream != nullptr, c.streams);
    if (!c.streams) {
      EXPECT_EQ(r->body.view(), c.body);
      continue;
    }
    EXPECT_EQ(r->url, server_.url("/stream.bin" + c.final_query));
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->stream->held(), stream_charge_for(c.body.size()));
    StreamRead read = testing::run_task(read_stream(*r->stream, true));
    EXPECT_TRUE(read.verdict.ok()) << read.verdict.error().joined();
    // Compared inside EXPECT_TRUE, so a failure prints the size rather than megabytes of content.
    EXPECT_TRUE(read.bytes == c.body) << read.bytes.size();
    r = Error("dropped");
    EXPECT_EQ(budget->used(), 0u);
  }
}

// A reader that stops reading pauses the transfer once the window is full,
// however much more the server would send, and the transfer goes on to the
// end once it reads again; under a byte cap too, where either may pause it.
TEST_F(HttpClientTest, AStalledReaderHoldsTheTransferAtTheWindow) {
  struct Case {
    uint64_t size;
    std::optional<uint64_t> cap;
  };
  for (const Case& c :
       {Case{64 << 20, std::nullopt}, Case{12 << 20, 48 << 20}}) {
    SCOPED_TRACE(c.size);
    serve_streamed("large.bin", c.size);
    auto budget = std::make_shared<MemoryBudget>(256 << 20);
    auto client = budgeted_client(budget, c.cap);
    HttpRequest request = get(server_.url("/large.bin"));
    request.stream_above = 1 << 20;
    // Checks in this coroutine are EXPECT followed by co_return, because ASSERT expands to a plain
    // return, which a coroutine may not contain. The closure is a named variable for a reason too:
    // the coroutine reads its captures through it, so it must live until io.run() returns.
    auto stall_then_read = [&]() -> awaitable<void> {
      Result<HttpResponse> r = co_await client->send(std::move(request));
      EXPECT_TRUE(r.ok() && r->stream);
      if (!r.ok() || !r->stream) co_return;
      auto* channel = dynamic_cast<BodyChannel*>(r->stream.get());
      EXPECT_NE(channel, nullptr);
      if (channel == nullptr) co_return;
      // Waits for the network to fill the window: a bounded wait on the
      // condition, never a fixed sleep.
      boost::asio::steady_timer timer(
          co_await boost::asio::this_coro::executor);
      // Waits at most 4000 times 5 ms, about 20 seconds. Running out of tries does not fail by
      // itself; the check of paused() after the loop does.
      for (int i = 0; i < 4000 && !channel->paused(); ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      EXPECT_TRUE(channel->paused());
      EXPECT_EQ(budget->used(), kStreamWindowBytes + kStreamPieceBytes);
      Result<std::vector<Buffer>> first = co_await r->stream->next();
      EXPECT_TRUE(first.ok());
      if (!first.ok()) co_return;
      // What one read hands over is all that was waiting, at most the window. These bytes are only
      // counted, so the rest is checked from offset `waiting`, and the two parts must add up to
      // the whole size.
      uint64_t waiting = 0;
      for (const Buffer& piece : *first) waiting += piece.size();
      EXPECT_LE(waiting, kStreamWindowBytes);
      EXPECT_GE(waiting, kStreamWindowBytes / 2);
      StreamRead rest = co_await read_stream(*r->stream, false, waiting);
      EXPECT_TRUE(rest.verdict.ok()) << rest.verdict.error().joined();
      EXPECT_EQ(rest.bytes, std::to_string(c.size - waiting));
    };
    boost::asio::io_context io;
    boost::asio::co_spawn(io, stall_then_read(), boost::asio::detached);
    io.run();
    EXPECT_EQ(budget->used(), 0u);
  }
  // One request for each case: pausing and going on must not fetch the object again.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A streamed body cut short ends its stream, after every byte that came,
// with the error that the same body gets when it arrives whole.
TEST_F(HttpClientTest, AStreamCutShortEndsWithTheWholeBodysError) {
  serve_streamed("stream.bin", 3 << 20);
  auto client = testing::make_client(server_);
  for (const char* cut : {"?truncate=1000000", "?reset_after=1000000"}) {
    SCOPED_TRACE(cut);
    HttpRequest request = get(server_.url(std::string("/stream.bin") + cut));
    // The request is passed by copy here, because it is sent a second time below with only
    // stream_above changed; the two errors are then comparable.
    Result<HttpResponse> whole = send(*client, request);
    ASSERT_TRUE(whole.ok()) << whole.error().joined();
    ASSERT_FALSE(whole->body_status.ok());
    // Just 1000000 bytes arrive, fewer than this threshold of 1048576, yet the body streams: the
    // choice rests on the declared 3 MiB, before the bytes are counted.
    request.stream_above = 1 << 20;
    Result<HttpResponse> streamed = send(*client, std::move(request));
    ASSERT_TRUE(streamed.ok()) << streamed.error().joined();
    ASSERT_TRUE(streamed->stream);
    StreamRead read = testing::run_task(read_stream(*streamed->stream, false));
    EXPECT_EQ(read.bytes, "1000000");
    ASSERT_FALSE(read.verdict.ok());
    EXPECT_EQ(read.verdict.error().joined(),
              whole->body_status.error().joined());
  }
}

// Dropping a stream before its end stops the transfer and gives its window
// back at once; the client goes on serving.
TEST_F(HttpClientTest, DroppingAStreamMidBodyCancelsItsTransfer) {
  serve_streamed("large.bin", 64 << 20);
  auto budget = std::make_shared<MemoryBudget>(256 << 20);
  auto client = budgeted_client(budget);
  HttpRequest request = get(server_.url("/large.bin"));
  request.stream_above = 1 << 20;
  Result<HttpResponse> r = send(*client, std::move(request));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  ASSERT_TRUE(r->stream);
  Result<std::vector<Buffer>> first = testing::run_task(r->stream->next());
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_FALSE(first->empty());
  // The pieces already read are dropped along with the stream, so that neither can keep any of the
  // budget when it is checked.
  r = Error("dropped");
  first = Error("dropped");
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(send(*client, get(server_.url("/a.txt"))).ok());
  const std::vector<boost::json::object> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Its connection was closed, not kept for the next request.
  EXPECT_NE(requests[0].at("peer_port"), requests[1].at("peer_port"));
}

// A stream whose window finds no room now is sent again once there is room,
// as a whole body would be.
TEST_F(HttpClientTest, AStreamWithoutRoomIsSentAgainOnceThereIs) {
  const uint64_t size = 3 << 20;
  serve_streamed("stream.bin", size);
  // Of 8 MiB, 6 are taken, which leaves 2 for a stream that needs 3, so the first attempt finds no
  // room. Once the 6 are back the second attempt fits, which gives the two requests counted below.
  // The request does not name the 6 MiB as held, so the client is free to wait for them.
  auto budget = std::make_shared<MemoryBudget>(8 << 20);
  auto client = budgeted_client(budget);
  Result<Charge> charge = budget->try_take(6 << 20);
  ASSERT_TRUE(charge.ok());
  auto taken = std::make_shared<std::optional<Charge>>(std::move(*charge));
  HttpRequest request = get(server_.url("/stream.bin"));
  request.stream_above = 1 << 20;
  // The first attempt's own copy of the callback takes the bytes over; they
  // go back when that attempt's transfer is destroyed, after its window
  // found no room.
  request.accept_head = [taken, mine = std::shared_ptr<Charge>()](
                            const HttpResponseHead&) mutable {
    if (*taken) mine = std::make_shared<Charge>(std::move(**taken));
    taken->reset();
    return true;
  };
  Result<HttpResponse> r = send(*client, std::move(request));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  ASSERT_TRUE(r->stream);
  EXPECT_EQ(r->stream->held(), size);
  StreamRead read = testing::run_task(read_stream(*r->stream, false));
  EXPECT_TRUE(read.verdict.ok()) << read.verdict.error().joined();
  EXPECT_EQ(read.bytes, std::to_string(size));
  EXPECT_EQ(server_.requests().size(), 2u);
  r = Error("dropped");
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace ad
