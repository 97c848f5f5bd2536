// xbrl_item on hand-made objects, and the Xbrl road against the scripted
// download-link service and the local HTTPS file server.

#include "filing/xbrl_road.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "test_server.h"
#include "test_util.h"
#include "xbrl_service.h"

namespace ad {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "SECRET-API-KEY-7f3";
constexpr const char* kFacts = "{ \"facts\": [1, 2.5e3],\n \"b\": null }\n";

using testing::zstd;

Job job(std::string accession) {
  Job j;
  j.filingDate = "2024-01-02";
  j.accession = std::move(accession);
  return j;
}

TEST(XbrlItemTest, NamesAndChecksTheObject) {
  struct Case {
    std::string object;
    bool decompress;
    std::string name, bytes;         // when `error` is empty
    std::vector<std::string> error;  // a cause "*" is checked as present only
  };
  const std::string raw = "\x01 not zstd";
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
    Charge unbounded;
    auto r = xbrl_item(job("A"), Buffer(c.object), c.decompress, unbounded);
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

class XbrlRoadTest : public ::testing::Test {
 protected:
  XbrlRoadTest() {
    fs::create_directories(root_ / "files");
    testing::write_file(root_ / "files/A.json.zst", zstd(kFacts));
    testing::write_file(root_ / "files/B.json.zst", zstd("{\"a\":1} trailing"));
    files_.emplace(root_.path());
    service_ = testing::start_xbrl_service();
    pool_ = std::make_unique<BlockingPool>(2);
  }

  // An endpoint whose answer points at `path` on the file server.
  std::string endpoint_to(std::string_view path) {
    std::string body = R"({"success":true,"data":{"download_url":")" +
                       files_->url(path) + "\"}}";
    return testing::xbrl_service_url(*service_, 200, body);
  }

  JobOutcome run(Job j, std::string endpoint, bool decompress) {
    JobContext ctx;
    ctx.client = testing::make_xbrl_client();
    ctx.limiter = std::make_shared<Limiter>(1);
    ctx.pool = pool_.get();
    ctx.api_key = kApiKey;
    ctx.mode = Mode::Xbrl;
    ctx.decompress = decompress;
    XbrlEndpoint where{std::move(endpoint)};
    return testing::run_task(xbrl_road(std::move(j), ctx, std::move(where)));
  }

  testing::TempDir root_;
  std::optional<testing::TestServer> files_;
  std::shared_ptr<testing::XbrlService> service_;
  std::unique_ptr<BlockingPool> pool_;
};

TEST_F(XbrlRoadTest, AsksFetchesAndChecks) {
  struct Case {
    std::string label, accession, endpoint;
    bool decompress;
    size_t files_requests;           // requests the file server gets
    std::vector<std::string> names;  // none, and no error: missing
    std::string bytes;               // of the one item
    std::vector<std::string> error;  // a cause "*" is checked as present only
  };
  const Case cases[] = {
      {"decompressed",
       "A",
       endpoint_to("/files/A.json.zst"),
       true,
       1,
       {"2024-01-02/A.json"},
       kFacts,
       {}},
      {"as fetched",
       "A",
       endpoint_to("/files/A.json.zst"),
       false,
       1,
       {"2024-01-02/A.json.zst"},
       zstd(kFacts),
       {}},
      {"not JSON",
       "B",
       endpoint_to("/files/B.json.zst"),
       true,
       1,
       {},
       "",
       {"invalid XBRL fact JSON", "*"}},
      {"missing object",
       "C",
       testing::xbrl_service_url(*service_, 404, "{}"),
       true,
       0,
       {},
       "",
       {}},
      {"fetch fails",
       "D",
       endpoint_to("/files/D.json.zst"),
       true,
       1,
       {},
       "",
       {"unsuccessful response: " + files_->url("/files/D.json.zst"), "*"}},
      {"service declines",
       "E",
       testing::xbrl_service_url(*service_, 200,
                                 R"({"success":false,"error":"gone"})"),
       true,
       0,
       {},
       "",
       {R"(XBRL download-link request failed for sec-filings/xbrl/2024-01-02/E.json.zst: "gone")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t service_before = testing::xbrl_service_requests(*service_).size();
    size_t files_before = files_->requests().size();
    auto r = run(job(c.accession), c.endpoint, c.decompress);

    auto asked = testing::xbrl_service_requests(*service_);
    ASSERT_EQ(asked.size(), service_before + 1);
    EXPECT_EQ(asked.back().at("body").as_string(),
              R"({"path":"sec-filings/xbrl/2024-01-02/)" + c.accession +
                  R"(.json.zst"})");
    EXPECT_EQ(testing::request_header(asked.back(), "authorization"),
              std::string("Bearer ") + kApiKey);
    auto fetched = files_->requests();
    ASSERT_EQ(fetched.size(), files_before + c.files_requests);
    for (size_t i = files_before; i < fetched.size(); ++i) {
      bool present = true;
      testing::request_header(fetched[i], "authorization", &present);
      EXPECT_FALSE(present);
      EXPECT_EQ(boost::json::serialize(fetched[i]).find(kApiKey),
                std::string::npos);
    }

    if (!c.error.empty()) {
      const Error* error = r.error();
      ASSERT_NE(error, nullptr);
      ASSERT_EQ(error->chain().size(), c.error.size()) << error->joined();
      EXPECT_EQ(error->message(), c.error[0]);
      EXPECT_EQ(error->joined().find(kApiKey), std::string::npos);
      continue;
    }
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
