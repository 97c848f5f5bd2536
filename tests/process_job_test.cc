// One job at a time, against the local HTTPS test server.

#include "filing/process_job.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::zstd;

class ProcessJobTest : public ::testing::Test {
 protected:
  static constexpr const char* kDate = "2024-01-02";

  ProcessJobTest() {
    std::filesystem::create_directories(root_ / kDate);
    put("A.sgml.zst", zstd("<SGML>one</SGML>"));
    put("PLAIN.sgml.zst", "not compressed");
    put("TINY.sgml.zst", "\x28\xB5");
    put("CUT.sgml.zst", zstd(std::string(5000, 'x')).substr(0, 10));
    // A tar-like archive with a zstd member at [1000, 1000 + frame size).
    frame_ = zstd("range document");
    std::string archive(1000, 'h');
    archive += frame_;
    archive += std::string(1000, 't');
    put("T.tar", archive);
    server_.emplace(root_.path());
    pool_ = std::make_unique<BlockingPool>(4);
  }

  void put(const std::string& name, const std::string& bytes) {
    testing::write_file(root_ / (std::string(kDate) + "/" + name), bytes);
  }

  std::shared_ptr<JobContext> context(Mode mode, bool decompress) {
    auto c = std::make_shared<JobContext>();
    c->client = testing::make_client(*server_);
    c->limiter = std::make_shared<Limiter>(2);
    c->pool = pool_.get();
    c->endpoints.sgml_base_url = server_->url("");
    c->endpoints.tar_base_url = server_->url("");
    c->mode = mode;
    c->decompress = decompress;
    return c;
  }

  // The documents of a complete job, or its error.
  Result<std::vector<DownloadItem>> run(Job job, Mode mode, bool decompress) {
    JobOutcome outcome = testing::run_task(
        process_job(std::move(job), context(mode, decompress)));
    if (const Error* error = outcome.error()) return *error;
    if (outcome.is_missing()) return Error("missing");
    return std::move(*outcome.documents());
  }

  testing::TempDir root_;
  std::string frame_;
  std::optional<testing::TestServer> server_;
  std::unique_ptr<BlockingPool> pool_;
};

Job sgml_job(std::string accession) {
  Job j;
  j.filingDate = "2024-01-02";
  j.accession = std::move(accession);
  return j;
}

TEST_F(ProcessJobTest, SgmlRoad) {
  struct Case {
    std::string accession;
    bool decompress;
    std::string name, bytes, error;
  };
  const std::string d = kDate;
  const Case cases[] = {
      {"A", true, d + "/A.sgml", "<SGML>one</SGML>", ""},
      {"A", false, d + "/A.sgml.zst", zstd("<SGML>one</SGML>"), ""},
      {"PLAIN", true, d + "/PLAIN.sgml", "not compressed", ""},
      {"TINY", true, d + "/TINY.sgml", "\x28\xB5", ""},
      {"CUT", true, "", "", "incomplete frame"},
      {"CUT", false, d + "/CUT.sgml.zst",
       zstd(std::string(5000, 'x')).substr(0, 10), ""},
      {"MISSING", true, "", "",
       "unsuccessful response: " + server_->url("/" + d + "/MISSING.sgml.zst")},
  };
  for (const auto& c : cases) {
    auto r = run(sgml_job(c.accession), Mode::Sgml, c.decompress);
    std::string row = c.accession + (c.decompress ? " true" : " false");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << row;
      EXPECT_EQ(r.error().message(), c.error) << row;
      continue;
    }
    ASSERT_TRUE(r.ok()) << row << ": " << r.error().joined();
    ASSERT_EQ(r->size(), 1u) << row;
    EXPECT_EQ((*r)[0].name, c.name) << row;
    EXPECT_EQ((*r)[0].bytes.view(), c.bytes) << row;
  }
}

TEST_F(ProcessJobTest, RangeRoad) {
  const uint64_t start = 1000, end = 1000 + frame_.size();
  struct Case {
    std::optional<uint64_t> start, end;
    std::optional<std::string> filename;
    bool decompress;
    std::string name, bytes, error;
    bool requested;  // whether the server saw a request
  };
  const std::string p = std::string(kDate) + "/T/";
  const Case cases[] = {
      {start, end, "a/b/0001.htm.zst", true, p + "0001.htm", "range document",
       "", true},
      {start, end, "a/b/0001.htm.zst", false, p + "0001.htm.zst", frame_, "",
       true},
      {start, end, "0001.htm", false, p + "0001.htm.zst", frame_, "", true},
      {0, 10, "x", true, "", "", "Unknown frame descriptor", true},
      {start, end, "a/..", false, "", "", "invalid archive filename: \"a/..\"",
       true},
      {{}, {}, {}, true, "", "", "range job is missing start", false},
      {start, {}, {}, true, "", "", "range job is missing end", false},
      {start, end, {}, true, "", "", "range job is missing filename", false},
      {5, 5, "x", true, "", "",
       "invalid byte range 5-5 for " +
           server_->url("/" + p.substr(0, p.size() - 1) + ".tar"),
       false},
  };
  for (const auto& c : cases) {
    Job j = sgml_job("T");
    j.start = c.start;
    j.end = c.end;
    j.filename = c.filename;
    size_t before = server_->requests().size();
    auto r = run(j, Mode::Range, c.decompress);
    std::string row = c.filename.value_or("(none)") + " " +
                      std::to_string(c.start.value_or(0)) + "-" +
                      std::to_string(c.end.value_or(0));
    EXPECT_EQ(server_->requests().size() > before, c.requested) << row;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << row;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << row;
      continue;
    }
    ASSERT_TRUE(r.ok()) << row << ": " << r.error().joined();
    ASSERT_EQ(r->size(), 1u) << row;
    EXPECT_EQ((*r)[0].name, c.name) << row;
    EXPECT_EQ((*r)[0].bytes.view(), c.bytes) << row;
  }
}

TEST_F(ProcessJobTest, RangeHeaderCoversStartToEndMinusOne) {
  Job j = sgml_job("T");
  j.start = 1000;
  j.end = 1500;
  j.filename = "f";
  auto r = run(j, Mode::Range, false);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ((*r)[0].bytes.size(), 500u);
  EXPECT_EQ(testing::request_header(server_->requests().back(), "range"),
            "bytes=1000-1499");
}

TEST_F(ProcessJobTest, DateEndingInSlashGivesNoDoubledSlash) {
  Job j = sgml_job("A");
  j.filingDate = "2024-01-02/";
  auto r = run(j, Mode::Sgml, false);
  // The URL has a doubled "/", which the server maps to the same file.
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ((*r)[0].name, "2024-01-02/A.sgml.zst");
}

}  // namespace
}  // namespace ad
