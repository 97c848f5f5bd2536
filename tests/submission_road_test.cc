// Splitting whole filing archives made by GNU tar and Python's tarfile, and
// the road that fetches them from the local HTTPS test server.

#include "filing/submission_road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDate = "2024-01-02";

using testing::zstd;

Job job(std::string accession) {
  Job j;
  j.filingDate = kDate;
  j.accession = std::move(accession);
  return j;
}

struct Item {
  std::string name, bytes;
  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "{" << i.name << " (" << i.bytes.size() << " bytes)}";
}

std::vector<Item> items_of(const std::vector<DownloadItem>& items) {
  std::vector<Item> out;
  for (const auto& i : items)
    out.push_back({i.name, std::string(i.bytes.view())});
  return out;
}

// `files` (path, bytes) written under a fresh directory and archived in
// order by GNU tar in its own form, together with a directory and a
// symbolic link.
std::string gnu_archive(
    const std::vector<std::pair<std::string, std::string>>& files) {
  testing::TempDir dir;
  std::vector<std::string> argv = {
      "tar",           "--format=gnu",  "-C", dir.path() + "/in", "-cf",
      dir / "out.tar", "--no-recursion"};
  fs::create_directories(dir / "in/docs");
  argv.push_back("docs");
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(dir / ("in/" + path)).parent_path());
    testing::write_file(dir / ("in/" + path), bytes);
    argv.push_back(path);
  }
  fs::create_symlink("docs", dir / "in/sym");
  argv.push_back("sym");
  auto r = testing::run_process(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return testing::read_file(dir / "out.tar");
}

// The good filing: zstd documents with and without the suffix, the plain
// metadata member, names like it that are documents, a repeated file name,
// a name that needs a long-name record and one that is only the suffix.
std::string good_archive() {
  return gnu_archive({
      {"metadata.json", "{\"a\":1}"},
      {"docs/0001.htm.zst", zstd("one")},
      {"0002.txt", zstd("two")},
      {"METADATA.JSON", zstd("upper")},
      {"metadata.json.zst", zstd("mz")},
      {"other/0001.htm.zst", zstd("dup")},
      {std::string(120, 'l') + "/0003.htm.zst", zstd("long")},
      {".zst", zstd("dot")},
  });
}

std::vector<Item> good_items(bool decompress) {
  const std::string p = std::string(kDate) + "/A/";
  if (decompress) {
    return {{p + "metadata.json", "{\"a\":1}"},
            {p + "0001.htm", "one"},
            {p + "0002.txt", "two"},
            {p + "METADATA.JSON", "upper"},
            {p + "metadata.json", "mz"},
            {p + "0001.htm", "dup"},
            {p + "0003.htm", "long"},
            {p, "dot"}};
  }
  return {{p + "metadata.json", "{\"a\":1}"},
          {p + "0001.htm.zst", zstd("one")},
          {p + "0002.txt.zst", zstd("two")},
          {p + "METADATA.JSON.zst", zstd("upper")},
          {p + "metadata.json.zst", zstd("mz")},
          {p + "0001.htm.zst", zstd("dup")},
          {p + "0003.htm.zst", zstd("long")},
          {p + ".zst", zstd("dot")}};
}

// Names that no shell tool writes as given: absolute, climbing, with no
// usable last piece, and not UTF-8 (in the file name, then only in a
// directory).
std::string odd_names_archive() {
  const std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    for name, data in [("/etc/passwd", b"p"), ("../../x", b"x"),
                       ("a/..", b"up"), ("./.", b"dot"), ("/", b"root"),
                       ("\udcff.txt", b"bad"), ("ok/\udcff/fine.txt", b"fine")]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)";
  testing::TempDir dir;
  auto r = testing::run_process({"python3", "-c", script, dir / "out.tar"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return testing::read_file(dir / "out.tar");
}

TEST(SubmissionExtractTest, SplitsArchives) {
  const std::string p = std::string(kDate) + "/A/";
  std::string corrupt = good_archive();
  corrupt[600] ^= 1;  // inside the second header block (metadata.json)
  std::string zero_first = std::string(512, '\0') + good_archive();
  struct Case {
    std::string label;
    std::string archive;
    bool decompress;
    std::vector<Item> want;
    std::string error;
  };
  const Case cases[] = {
      {"good, decompressed", good_archive(), true, good_items(true), ""},
      {"good, as stored", good_archive(), false, good_items(false), ""},
      {"member not zstd, decompressed",
       gnu_archive({{"0001.htm", zstd("one")}, {"0002.txt", "plain"}}),
       true,
       {},
       "Unknown frame descriptor"},
      {"member not zstd, as stored",
       gnu_archive({{"0002.txt", "plain"}}),
       false,
       {{p + "0002.txt.zst", "plain"}},
       ""},
      {"empty member, decompressed",
       gnu_archive({{"e.zst", ""}}),
       true,
       {},
       "incomplete frame"},
      {"empty member, as stored",
       gnu_archive({{"e.zst", ""}}),
       false,
       {{p + "e.zst", ""}},
       ""},
      {"empty metadata member, decompressed",
       gnu_archive({{"metadata.json", ""}}),
       true,
       {{p + "metadata.json", ""}},
       ""},
      {"no regular member", gnu_archive({}), true, {}, ""},
      {"odd names",
       odd_names_archive(),
       false,
       {{p + "passwd.zst", "p"},
        {p + "x.zst", "x"},
        {p + "fine.txt.zst", "fine"}},
       ""},
      {"header checksum broken",
       corrupt,
       false,
       {},
       "archive header checksum mismatch"},
      {"first block all zero", zero_first, true, {}, ""},
      {"cut inside a member",
       good_archive().substr(0, 1028),
       false,
       {},
       "archive member cut short at offset 1024"},
  };
  for (const auto& c : cases) {
    Charge unbounded;
    auto r = extract_submission(job("A"), Buffer(c.archive), c.decompress,
                                unbounded);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error})
          << c.label;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().joined();
    EXPECT_EQ(items_of(*r), c.want) << c.label;
  }
}

class SubmissionRoadTest : public ::testing::Test {
 protected:
  SubmissionRoadTest() {
    fs::create_directories(root_ / kDate);
    testing::write_file(root_ / (std::string(kDate) + "/A.tar"),
                        good_archive());
    server_.emplace(root_.path());
    pool_ = std::make_unique<BlockingPool>(2);
  }

  Result<std::vector<DownloadItem>> run(Job j, bool decompress) {
    JobContext ctx;
    ctx.client = testing::make_client(*server_);
    ctx.limiter = std::make_shared<Limiter>(1);
    ctx.pool = pool_.get();
    ctx.endpoints.tar_base_url = server_->url("");
    ctx.mode = Mode::Submission;
    ctx.decompress = decompress;
    return testing::run_task(submission_road(std::move(j), ctx));
  }

  testing::TempDir root_;
  std::optional<testing::TestServer> server_;
  std::unique_ptr<BlockingPool> pool_;
};

TEST_F(SubmissionRoadTest, FetchesAndSplits) {
  struct Case {
    std::string accession;
    bool decompress;
    std::vector<Item> want;
    std::string error;
  };
  const Case cases[] = {
      {"A", true, good_items(true), ""},
      {"A", false, good_items(false), ""},
      {"MISSING",
       true,
       {},
       "unsuccessful response: " +
           server_->url("/" + std::string(kDate) + "/MISSING.tar")},
  };
  for (const auto& c : cases) {
    std::string row = c.accession + (c.decompress ? " true" : " false");
    auto r = run(job(c.accession), c.decompress);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << row;
      EXPECT_EQ(r.error().message(), c.error) << row;
      continue;
    }
    ASSERT_TRUE(r.ok()) << row << ": " << r.error().joined();
    EXPECT_EQ(items_of(*r), c.want) << row;
  }
  const std::string path = "/" + std::string(kDate) + "/A.tar";
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.at("method").as_string(), "GET");
  }
  EXPECT_EQ(server_->requests().front().at("path").as_string(), path);
}

}  // namespace
}  // namespace ad
