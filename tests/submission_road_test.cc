// Splitting whole filing archives made by GNU tar and Python's tarfile, and
// the road that fetches them, against scripted answers.

#include "filing/submission_road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_http_client.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

namespace fs = std::filesystem;

using testing::kDate;

using testing::zstd;

using testing::job;

// The part of a DownloadItem that these tests compare: its name and a copy of its bytes.
struct Item {
  std::string name, bytes;
  bool operator==(const Item&) const = default;
};

// gtest prints items with this when a comparison fails. The bytes may be binary, so just their
// count is shown: two items that differ in content but not in length look alike in the message.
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
  // tar works inside in/, so the members get relative names, and it stores them in the order of
  // the arguments. Without --no-recursion, naming docs would also pull in the files under it, and
  // those named again below would be in the archive twice.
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
  // Neither the link nor the docs directory may turn up as a document.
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

// Directories are dropped, so other/0001.htm.zst gives a second 0001.htm, and repeated names are
// kept in archive order. Decoding removes the .zst suffix: metadata.json.zst ends up with the name
// of the plain metadata member, and .zst is left with no file name at all. As stored, a missing
// suffix is added, except for the member named exactly metadata.json; METADATA.JSON gets one.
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
  // This is byte 88 of that header, in the unused zeros of its name field. The name still reads
  // the same, so it is the checksum that gives the change away.
  corrupt[600] ^= 1;  // inside the second header block (metadata.json)
  // A zero block ends an archive, so what follows it here is ignored: success with no documents.
  std::string zero_first = std::string(512, '\0') + good_archive();
  // What one archive gives, decompressed and as stored.
  struct Outcome {
    std::vector<Item> want{};
    std::string error{};  // empty: success
  };
  struct Case {
    std::string label;
    std::string archive;
    Outcome decompressed, stored;
  };
  const std::string not_zstd = "Unknown frame descriptor";
  // An empty member is an incomplete frame when decoded but a valid document as stored; empty
  // metadata passes both ways, since it is not decoded. Of the odd names, those with no usable
  // last piece or with a file name that is not UTF-8 give no item, while a bad directory name does
  // no harm. In the cut archive, the docs and metadata headers take 1024 bytes, so 4 of the
  // metadata's 7 bytes are left, and the error names the offset where its data begins.
  const Case cases[] = {
      {"good", good_archive(), {good_items(true)}, {good_items(false)}},
      {"member not zstd",
       gnu_archive({{"0001.htm", zstd("one")}, {"0002.txt", "plain"}}),
       {{}, not_zstd},
       {{{p + "0001.htm.zst", zstd("one")}, {p + "0002.txt.zst", "plain"}}}},
      {"empty member",
       gnu_archive({{"e.zst", ""}}),
       {{}, "incomplete frame"},
       {{{p + "e.zst", ""}}}},
      {"empty metadata member",
       gnu_archive({{"metadata.json", ""}}),
       {{{p + "metadata.json", ""}}},
       {{{p + "metadata.json", ""}}}},
      {"no regular member", gnu_archive({}), {}, {}},
      {"odd names",
       odd_names_archive(),
       {{}, not_zstd},
       {{{p + "passwd.zst", "p"},
         {p + "x.zst", "x"},
         {p + "fine.txt.zst", "fine"}}}},
      {"header checksum broken",
       corrupt,
       {{}, "archive header checksum mismatch"},
       {{}, "archive header checksum mismatch"}},
      {"first block all zero", zero_first, {}, {}},
      {"cut inside a member",
       good_archive().substr(0, 1028),
       {{}, "archive member cut short at offset 1024"},
       {{}, "archive member cut short at offset 1024"}},
  };
  for (const auto& c : cases) {
    for (bool decompress : {true, false}) {
      SCOPED_TRACE(c.label + (decompress ? ", decompressed" : ", as stored"));
      const Outcome& expected = decompress ? c.decompressed : c.stored;
      Charge unbounded;
      DecoderContexts decoders;
      auto r = extract_submission(job(kDate, "A"), Buffer(c.archive),
                                  decompress, unbounded, decoders);
      if (!expected.error.empty()) {
        ASSERT_FALSE(r.ok());
        // The whole chain is compared, so nothing may be wrapped around the message.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{expected.error});
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(items_of(*r), expected.want);
    }
  }
}

TEST(SubmissionRoadTest, FetchesAndSplits) {
  const std::string base = "https://archive.test";
  const std::string a_url = base + "/" + kDate + "/A.tar";
  const std::string missing_url = base + "/" + kDate + "/MISSING.tar";
  // One client serves all the jobs, so its list of requests covers the whole test.
  auto client = std::make_shared<testing::FakeHttpClient>();
  client->answer("GET", a_url, {.body = Buffer(good_archive())});
  client->answer("GET", missing_url,
                 {.status = 404, .body = Buffer("not found\n")});
  struct Case {
    std::string accession;
    bool decompress;
    std::vector<Item> want;
    std::vector<std::string> error;
  };
  const Case cases[] = {
      {"A", true, good_items(true), {}},
      {"A", false, good_items(false), {}},
      {"MISSING",
       true,
       {},
       {"unsuccessful response: " + missing_url,
        "HTTP client error 404 Not Found for " + missing_url}},
  };
  BlockingPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accession + (c.decompress ? " true" : " false"));
    JobContext ctx;
    ctx.client = client;
    ctx.limiter = std::make_shared<Limiter>(1);
    // A plain pointer: the pool is declared outside the loop and outlives each job's context.
    ctx.pool = &pool;
    ctx.endpoints.tar_base_url = base;
    ctx.mode = Mode::Submission;
    ctx.decompress = c.decompress;
    auto r = testing::run_task(submission_road(job(kDate, c.accession), ctx));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(items_of(*r), c.want);
  }
  // One plain GET of the whole archive a job.
  const auto& sent = client->requests();
  // Three jobs, three requests: the 404 is not tried again.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].url, i < 2 ? a_url : missing_url);
    // With no headers, no range of the archive is asked for.
    EXPECT_TRUE(sent[i].headers.empty());
  }
}

}  // namespace
}  // namespace ad
