#include "fetch/archive_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::TempDir;
using testing::TestServer;

// 1000 bytes, every offset distinct enough to catch a shifted range.
std::string object_bytes() {
  std::string out;
  for (int i = 0; i < 1000; ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

class ArchiveFetchTest : public ::testing::Test {
 protected:
  ArchiveFetchTest() {
    testing::write_file(files_ / "obj.bin", object_);
    testing::write_file(files_ / "empty.bin", "");
  }

  std::string object_ = object_bytes();
  TempDir files_;
  TestServer server_{files_.path()};
  std::shared_ptr<HttpClient> client_ = testing::make_client(server_);
};

struct FetchCase {
  const char* name;
  std::string target;  // path and query on the test server
  // get_range when set, else get_full.
  std::optional<std::pair<uint64_t, uint64_t>> range;
  // Expected bytes of the object, or the expected error chain; "{url}"
  // stands for the URL passed in. An empty last message means "any text"
  // (the client's own wording).
  std::optional<std::pair<size_t, size_t>> bytes;
  std::vector<std::string> chain;
};

std::string fill(std::string text, const std::string& url) {
  for (size_t at; (at = text.find("{url}")) != std::string::npos;) {
    text.replace(at, 5, url);
  }
  return text;
}

TEST_F(ArchiveFetchTest, EveryOutcome) {
  const FetchCase cases[] = {
      {"full object", "/obj.bin", {}, {{0, 1000}}, {}},
      {"empty object", "/empty.bin", {}, {{0, 0}}, {}},
      {"204 gives an empty body", "/obj.bin?status=204", {}, {{0, 0}}, {}},
      {"redirect followed", "/obj.bin?redirect=2", {}, {{0, 1000}}, {}},
      {"404",
       "/nothing.bin",
       {},
       {},
       {"unsuccessful response: {url}",
        "HTTP client error 404 Not Found for {url}"}},
      {"503",
       "/obj.bin?status=503",
       {},
       {},
       {"unsuccessful response: {url}",
        "HTTP server error 503 Service Unavailable for {url}"}},
      {"body cut short", "/obj.bin?truncate=10", {}, {}, {""}},
      {"redirect to another scheme",
       "/obj.bin?location=ftp://127.0.0.1/obj.bin",
       {},
       {},
       {"request failed: {url}", ""}},
      {"too many redirects",
       "/obj.bin?redirect=11",
       {},
       {},
       {"request failed: {url}", ""}},

      {"range", "/obj.bin", {{0, 512}}, {{0, 512}}, {}},
      {"inner range", "/obj.bin", {{100, 101}}, {{100, 1}}, {}},
      {"range to the end", "/obj.bin", {{512, 1000}}, {{512, 488}}, {}},
      {"unknown total length",
       "/obj.bin?content_range=bytes%200-511/*",
       {{0, 512}},
       {{0, 512}},
       {}},
      {"range after redirect", "/obj.bin?redirect=1", {{1, 3}}, {{1, 2}}, {}},
      {"empty range",
       "/obj.bin",
       {{5, 5}},
       {},
       {"invalid byte range 5-5 for {url}"}},
      {"reversed range",
       "/obj.bin",
       {{6, 5}},
       {},
       {"invalid byte range 6-5 for {url}"}},
      {"range ignored",
       "/obj.bin?ignore_range=1",
       {{0, 512}},
       {},
       {"expected HTTP 206, got 200 OK: {url}"}},
      {"range past the end",
       "/obj.bin",
       {{2000, 2001}},
       {},
       {"expected HTTP 206, got 416 Range Not Satisfiable: {url}"}},
      {"unknown status",
       "/obj.bin?status=599",
       {{0, 1}},
       {},
       {"expected HTTP 206, got 599 <unknown status code>: {url}"}},
      {"range 404",
       "/nothing.bin",
       {{0, 1}},
       {},
       {"expected HTTP 206, got 404 Not Found: {url}"}},
      {"no Content-Range",
       "/obj.bin?no_content_range=1",
       {{0, 512}},
       {},
       {"missing Content-Range: {url}"}},
      {"Content-Range beyond ASCII",
       "/obj.bin?content_range=bytes%200-511/1000%FF",
       {{0, 512}},
       {},
       {"missing Content-Range: {url}"}},
      {"Content-Range off by one",
       "/obj.bin?content_range=bytes%200-510/48213",
       {{0, 512}},
       {},
       {"unexpected Content-Range \"bytes 0-510/48213\"; expected "
        "\"bytes 0-511/\": {url}"}},
      {"Content-Range with an extra space",
       "/obj.bin?content_range=bytes%20%200-511/48213",
       {{0, 512}},
       {},
       {"unexpected Content-Range \"bytes  0-511/48213\"; expected "
        "\"bytes 0-511/\": {url}"}},
      {"Content-Range with a tab and quotes",
       "/obj.bin?content_range=bytes%090-511/%22x%5C",
       {{0, 512}},
       {},
       {"unexpected Content-Range \"bytes\\t0-511/\\\"x\\\\\"; expected "
        "\"bytes 0-511/\": {url}"}},
      {"Content-Range in upper case",
       "/obj.bin?content_range=BYTES%200-511/1000",
       {{0, 512}},
       {},
       {"unexpected Content-Range \"BYTES 0-511/1000\"; expected "
        "\"bytes 0-511/\": {url}"}},
      {"complete body one byte short",
       "/obj.bin?short=1",
       {{0, 512}},
       {},
       {"range response had the wrong length: {url}"}},
      {"range body cut short", "/obj.bin?truncate=10", {{0, 512}}, {}, {""}},
      {"range redirect to another scheme",
       "/obj.bin?location=ftp://127.0.0.1/obj.bin",
       {{0, 1}},
       {},
       {"range request failed: {url}", ""}},
  };
  for (const FetchCase& c : cases) {
    std::string url = server_.url(c.target);
    Result<Buffer> r =
        c.range ? testing::run_task(
                      get_range(*client_, url, c.range->first, c.range->second))
                : testing::run_task(get_full(*client_, url));
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().joined();
      EXPECT_EQ(r->view(), object_.substr(c.bytes->first, c.bytes->second))
          << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const auto& chain = r.error().chain();
    ASSERT_EQ(chain.size(), c.chain.size())
        << c.name << ": " << r.error().joined();
    for (size_t i = 0; i < chain.size(); ++i) {
      if (c.chain[i].empty()) {
        EXPECT_FALSE(chain[i].empty()) << c.name;
      } else {
        EXPECT_EQ(chain[i], fill(c.chain[i], url)) << c.name;
      }
    }
  }
}

TEST_F(ArchiveFetchTest, SendsOneRangeHeaderAndNothingMore) {
  const std::string url = server_.url("/obj.bin");
  ASSERT_TRUE(testing::run_task(get_range(*client_, url, 0, 512)).ok());
  ASSERT_TRUE(testing::run_task(get_full(*client_, url)).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::request_header(requests[0], "range"), "bytes=0-511");
  bool has_range = true;
  testing::request_header(requests[1], "range", &has_range);
  EXPECT_FALSE(has_range);
  for (const auto& request : requests) {
    EXPECT_EQ(request.at("method").as_string(), "GET");
    EXPECT_EQ(request.at("path").as_string(), "/obj.bin");
  }
}

TEST_F(ArchiveFetchTest, InvalidRangeSendsNoRequest) {
  const std::string url = server_.url("/obj.bin");
  EXPECT_FALSE(testing::run_task(get_range(*client_, url, 5, 5)).ok());
  EXPECT_FALSE(testing::run_task(get_range(*client_, url, UINT64_MAX, 0)).ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ArchiveFetchTest, UnparsableUrlFailsAsASendFailure) {
  for (std::string url : {"not a url", "https://", "//127.0.0.1/x"}) {
    Result<Buffer> full = testing::run_task(get_full(*client_, url));
    ASSERT_FALSE(full.ok()) << url;
    ASSERT_EQ(full.error().chain().size(), 2u) << full.error().joined();
    EXPECT_EQ(full.error().message(), "request failed: " + url);
    Result<Buffer> range = testing::run_task(get_range(*client_, url, 0, 1));
    ASSERT_FALSE(range.ok()) << url;
    ASSERT_EQ(range.error().chain().size(), 2u) << range.error().joined();
    EXPECT_EQ(range.error().message(), "range request failed: " + url);
  }
}

}  // namespace
}  // namespace ad
