// xbrl_item on hand-made objects, and the Xbrl road against scripted
// answers of the download-link service and the file host.

#include "filing/xbrl_road.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::kApiKey;
// The uneven spacing, the exponent and the final newline are deliberate test matter: parsing and
// writing the JSON again would change them, so comparing bytes shows that the text is only
// checked, not rewritten.
constexpr const char* kFacts = "{ \"facts\": [1, 2.5e3],\n \"b\": null }\n";

using testing::FakeAnswer;
using testing::zstd;

using testing::job;
using testing::kDate;
using testing::kXbrlEndpoint;

// With `decompress` the object is unpacked, must be exactly one JSON value, and loses ".zst" from
// its name. Without it the bytes pass through unexamined, so even an empty object or one that is
// not zstd succeeds.
TEST(XbrlItemTest, NamesAndChecksTheObject) {
  struct Case {
    std::string object;
    bool decompress;
    std::string name, bytes;         // when `error` is empty
    std::vector<std::string> error;  // a cause "*" is checked as present only
  };
  const std::string raw = "\x01 not zstd";
  // The two empty inputs differ: zstd("") is a complete frame holding nothing, which fails as
  // JSON, while "" has no frame at all and fails earlier, in decompression. White space around a
  // value is allowed and kept, but white space alone is no value.
  const Case cases[] = {
      {zstd(kFacts), true, "2024-01-02/A.json", kFacts, {}},
      {zstd("null"), true, "2024-01-02/A.json", "null", {}},
      {zstd(" [1,2,3]\t"), true, "2024-01-02/A.json", " [1,2,3]\t", {}},
      {zstd(kFacts), false, "2024-01-02/A.json.zst", zstd(kFacts), {}},
      {raw, false, "2024-01-02/A.json.zst", raw, {}},
      {"", false, "2024-01-02/A.json.zst", "", {}},
      {zstd("{} {}"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd("{}x"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd(" \n"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd(""), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {"", true, "", "", {"incomplete frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + (c.decompress ? " decompress" : " raw"));
    // Fresh for each case, so that a failed decompression cannot affect the next one.
    Charge unbounded;
    DecoderContexts decoders;
    auto r = xbrl_item(job(kDate, "A"), Buffer(c.object), c.decompress,
                       unbounded, decoders);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      ASSERT_EQ(r.error().chain().size(), c.error.size()) << r.error().joined();
      EXPECT_EQ(r.error().message(), c.error[0]);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->bytes.view(), c.bytes);
  }
}

// An answer of the link service pointing at `url`.
FakeAnswer link_to(const std::string& url) {
  // The URL is pasted between the quotes without escaping, so it must hold no quote or backslash.
  // For "u" the body is {"success":true,"data":{"download_url":"u"}}.
  return {.body = Buffer(R"({"success":true,"data":{"download_url":")" + url +
                         "\"}}")};
}

TEST(XbrlRoadTest, AsksFetchesAndChecks) {
  const std::string files = "https://files.test/x/";
  struct Case {
    std::string label, accession;
    FakeAnswer link;
    std::optional<FakeAnswer> object;  // at files + accession
    bool decompress;
    std::vector<std::string> names;  // none, and no error: missing
    std::string bytes;               // of the one item
    std::vector<std::string> error;  // a cause "*" is checked as present only
  };
  // The same status means different things at the two hosts: a 404 from the link service makes the
  // filing missing, without an error, while a 404 from the file host, after a link was given, is
  // an error naming the URL.
  const Case cases[] = {
      {"decompressed",
       "A",
       link_to(files + "A"),
       FakeAnswer{.body = Buffer(zstd(kFacts))},
       true,
       {"2024-01-02/A.json"},
       kFacts,
       {}},
      {"as fetched",
       "A",
       link_to(files + "A"),
       FakeAnswer{.body = Buffer(zstd(kFacts))},
       false,
       {"2024-01-02/A.json.zst"},
       zstd(kFacts),
       {}},
      {"not JSON",
       "B",
       link_to(files + "B"),
       FakeAnswer{.body = Buffer(zstd("{\"a\":1} trailing"))},
       true,
       {},
       "",
       {"invalid XBRL fact JSON", "*"}},
      {"missing object",
       "C",
       {.status = 404, .body = Buffer("{}")},
       std::nullopt,
       true,
       {},
       "",
       {}},
      {"fetch fails",
       "D",
       link_to(files + "D"),
       FakeAnswer{.status = 404, .body = Buffer("not found\n")},
       true,
       {},
       "",
       {"unsuccessful response: " + files + "D",
        "HTTP client error 404 Not Found for " + files + "D"}},
      {"service declines",
       "E",
       {.body = Buffer(R"({"success":false,"error":"gone"})")},
       std::nullopt,
       true,
       {},
       "",
       {R"(XBRL download-link request failed for sec-filings/xbrl/2024-01-02/E.json.zst: "gone")"}},
  };
  // Lives outside the loop because each context holds only a plain pointer to it.
  BlockingPool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = std::make_shared<testing::FakeHttpClient>();
    client->answer("POST", kXbrlEndpoint, c.link);
    // Rows without an object script no GET, as the road must end at the service's answer.
    if (c.object) client->answer("GET", files + c.accession, *c.object);
    JobContext ctx;
    ctx.client = client;
    ctx.limiter = std::make_shared<Limiter>(1);
    ctx.pool = &pool;
    ctx.api_key = kApiKey;
    ctx.mode = Mode::Xbrl;
    ctx.decompress = c.decompress;
    auto r = testing::run_task(
        xbrl_road(job(kDate, c.accession), ctx, XbrlEndpoint{kXbrlEndpoint}));

    // The service is asked once, with the key; the object, when there is
    // one, is fetched with nothing of the key.
    const auto& sent = client->requests();
    // Also guards the index 1 used below. A failed fetch counts as 2 as well: one POST and one
    // GET, not repeated.
    ASSERT_EQ(sent.size(), c.object ? 2u : 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, kXbrlEndpoint);
    EXPECT_EQ(sent[0].body, R"({"path":"sec-filings/xbrl/2024-01-02/)" +
                                c.accession + R"(.json.zst"})");
    EXPECT_EQ(sent[0].header("authorization"),
              std::string("Bearer ") + kApiKey);
    if (c.object) {
      EXPECT_EQ(sent[1].method, "GET");
      EXPECT_EQ(sent[1].url, files + c.accession);
      EXPECT_TRUE(sent[1].headers.empty());
      EXPECT_EQ(sent[1].body, "");
    }

    // The result is an error, missing or a list of documents. Errors are sorted out first, since
    // an error row also has empty `names` and would otherwise be taken for a missing one.
    if (!c.error.empty()) {
      const Error* error = r.error();
      ASSERT_NE(error, nullptr);
      ASSERT_EQ(error->chain().size(), c.error.size()) << error->joined();
      EXPECT_EQ(error->message(), c.error[0]);
      if (c.error.size() > 1 && c.error[1] != "*") {
        EXPECT_EQ(error->chain()[1], c.error[1]);
      }
      EXPECT_EQ(error->joined().find(kApiKey), std::string::npos);
      continue;
    }
    // The message dereferences error() only when the assertion fails, which is just when the
    // pointer is not null.
    ASSERT_EQ(r.error(), nullptr) << r.error()->joined();
    if (c.names.empty()) {
      EXPECT_TRUE(r.is_missing());
      continue;
    }
    ASSERT_NE(r.documents(), nullptr);
    ASSERT_EQ(r.documents()->size(), 1u);
    EXPECT_EQ((*r.documents())[0].name, c.names[0]);
    EXPECT_EQ((*r.documents())[0].bytes.view(), c.bytes);
  }
}

}  // namespace
}  // namespace ad
