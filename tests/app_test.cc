// Whole runs of the built binary against the local HTTPS test server.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(
      ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    std::filesystem::create_directories(archive_ / "2024-01-02");
    for (const char* acc : {"A1", "A2", "A3"}) {
      testing::write_file(
          archive_ / ("2024-01-02/" + std::string(acc) + ".sgml.zst"),
          zstd("<SGML>" + std::string(acc) + "</SGML>"));
    }
    member_ = zstd("<html>doc</html>");
    testing::write_file(
        archive_ / "2024-01-02/A1.tar",
        std::string(512, 'h') + member_ + std::string(100, 't'));
    server_.emplace(archive_.path());
  }

  std::vector<std::string> env() const {
    return {"VELMARIK_SGML_BASE_URL=" + server_->url(""),
            "VELMARIK_TAR_BASE_URL=" + server_->url(""),
            "VELMARIK_EXTRA_CA_FILE=" + server_->ca_file()};
  }

  testing::ProcessResult run(const std::string& mode,
                             const std::string& manifest,
                             const std::string& cap,
                             const std::string& workers = "2") {
    testing::write_file(work_ / "jobs.jsonl", manifest);
    return testing::run_downloader(
        {mode, work_ / "jobs.jsonl", out(), workers, "2", "true", cap}, env());
  }
  std::string out() const { return work_ / "out"; }

  testing::TempDir archive_, work_;
  std::string member_;
  std::optional<testing::TestServer> server_;
};

const char* kSgmlManifest =
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\"}\n"
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"A2\"}\n"
    "{\"filingDate\":\"2024-01-02\",\"accession\":\"NOPE\"}\n"
    "[\"2024-01-02\",\"A3\",null,null,null]\n";

TEST_F(AppTest, SgmlToPlainFiles) {
  auto r = run("sgml", kSgmlManifest, "none");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string d = out() + "/2024-01-02/";
  std::string missing = server_->url("/2024-01-02/NOPE.sgml.zst");
  std::vector<std::string> complete, errors;
  for (const auto& e : lines(r.out)) {
    (e.find("\"type\":\"error\"") == std::string::npos ? complete : errors)
        .push_back(e);
  }
  // Completion order is free; the set of events is not.
  EXPECT_EQ(sorted(complete),
            sorted({
                "{\"paths\":[\"" + d + "A1.sgml\"],\"type\":\"complete\"}",
                "{\"paths\":[\"" + d + "A2.sgml\"],\"type\":\"complete\"}",
                "{\"paths\":[\"" + d + "A3.sgml\"],\"type\":\"complete\"}",
            }));
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0].rfind("{\"message\":\"filing_date=2024-01-02 "
                            "accession=NOPE: unsuccessful response: " +
                                missing + ": ",
                            0),
            0u)
      << errors[0];
  for (const char* acc : {"A1", "A2", "A3"}) {
    EXPECT_EQ(testing::read_file(d + acc + ".sgml"),
              "<SGML>" + std::string(acc) + "</SGML>");
  }
}

TEST_F(AppTest, SgmlToTarBatchesOnePerDocument) {
  auto r = run("sgml",
               "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\"}\n"
               "{\"filingDate\":\"2024-01-02\",\"accession\":\"A2\"}\n",
               "0", "1");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"paths\":[\"" + out() +
                       "/batch_000001.tar\"],"
                       "\"type\":\"complete\"}\n"
                       "{\"paths\":[\"" +
                       out() +
                       "/batch_000002.tar\"],"
                       "\"type\":\"complete\"}\n");
  auto listing =
      testing::run_process({"tar", "-tf", out() + "/batch_000002.tar"});
  EXPECT_EQ(listing.out, "2024-01-02/A2.sgml\n");
}

TEST_F(AppTest, RangeFetchesOneMember) {
  std::string manifest =
      "{\"filingDate\":\"2024-01-02\",\"accession\":\"A1\","
      "\"start\":512,\"end\":" +
      std::to_string(512 + member_.size()) +
      ",\"filename\":\"x/0001.htm.zst\"}\n";
  auto r = run("range", manifest, "none");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string path = out() + "/2024-01-02/A1/0001.htm";
  EXPECT_EQ(r.out, "{\"paths\":[\"" + path + "\"],\"type\":\"complete\"}\n");
  EXPECT_EQ(testing::read_file(path), "<html>doc</html>");
}

TEST_F(AppTest, DocumentWriteFailureEndsTheRun) {
  // A file where the date directory should be.
  std::filesystem::create_directories(out());
  testing::write_file(out() + "/2024-01-02", "in the way");
  auto r = run("sgml", kSgmlManifest, "none", "1");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: File exists (os error 17)\n");
}

TEST_F(AppTest, ClosedStandardOutputEndsTheRun) {
  testing::write_file(work_ / "jobs.jsonl", kSgmlManifest);
  std::vector<std::string> argv = {"sh",      "-c",   "exec \"$0\" \"$@\" >&-",
                                   AD_BINARY, "sgml", work_ / "jobs.jsonl",
                                   out(),     "1",    "1",
                                   "true",    "none"};
  auto r = testing::run_process(argv, env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: Bad file descriptor (os error 9)\n");
}

}  // namespace
}  // namespace ad
