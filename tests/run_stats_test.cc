// The run's summary: its keys, and a file that is whole or absent whatever
// happens while it is written.

#include "run/run_stats.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "output/sync_counting_file_system.h"

namespace ad {
namespace {

using testing::FakeFileSystem;
using testing::FileOp;

// Each field has a value of its own, so a key filled from the wrong field shows up in the
// comparison. The fractions 2.5, 12.25 and 0.5 are exact in binary, which lets the test compare
// doubles with EXPECT_EQ.
const RunStats kStats{.filings = 10,
                      .complete = 6,
                      .missing = 1,
                      .failed = 2,
                      .documents = 7,
                      .bytes = 4096,
                      .requests = 15,
                      .retries = 5,
                      .throttled = 4,
                      .paused_seconds = 2.5,
                      .syncs = 3,
                      .wall_seconds = 12.25,
                      .cpu_seconds = 0.5,
                      .peak_rss_bytes = 1 << 20};

TEST(RunStatsTest, OneObjectWithStableKeysInByteOrder) {
  const std::string text = stats_json(kStats);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const boost::json::object o = boost::json::parse(text).as_object();
  const std::map<std::string, double> expected = {
      {"bytes_stored", 4096},
      {"cpu_seconds", 0.5},
      {"documents", 7},
      {"filings", 10},
      {"filings_complete", 6},
      {"filings_failed", 2},
      {"filings_missing", 1},
      {"peak_rss_bytes", 1 << 20},
      {"requests_sent", 15},
      {"retries", 5},
      {"syncs", 3},
      {"throttled_answers", 4},
      {"throttled_pause_seconds", 2.5},
      {"wall_seconds", 12.25}};
  ASSERT_EQ(o.size(), expected.size()) << text;
  // A boost::json object iterates in the order its keys were parsed and std::map in byte order, so
  // walking both in step checks the order in the text as well as the values. The size check above
  // keeps `at` from running past the end.
  auto at = expected.begin();
  for (const auto& [key, value] : o) {
    EXPECT_EQ(key, at->first);
    EXPECT_EQ(value.to_number<double>(), at->second) << key;
    // Counts are integers, so that sums over shards stay exact.
    if (!key.ends_with("seconds")) {
      // to_number<double>() takes integers and doubles alike, so the stored kind needs a check of
      // its own.
      EXPECT_TRUE(value.is_int64() || value.is_uint64()) << key;
    }
    ++at;
  }
}

TEST(RunStatsTest, TheFileIsWholeOrAbsentAtEveryStep) {
  // The empty string stands for a run with no earlier summary, the other for one that replaces an
  // old file.
  for (const char* before : {"", "{\"old\":1}\n"}) {
    FakeFileSystem fs({"run"});
    if (*before != '\0') fs.put_file("run/stats.json", before);
    const std::string text = stats_json(kStats) + "\n";
    fs.on_change([&] {
      const auto left = fs.after_power_cut();
      auto it = left.find("run/stats.json");
      // Absence passes only where no file stood before; with an old one, a missing file fails the
      // next check.
      if (*before == '\0' && it == left.end()) return;
      ASSERT_NE(it, left.end());
      EXPECT_TRUE(it->second == before || it->second == text) << it->second;
    });
    ASSERT_TRUE(write_stats_file(fs, "run/stats.json", kStats, "1-2").ok());
    fs.on_change(nullptr);
    // Comparing the whole map shows that the new text survives a power cut as soon as the call has
    // returned, and that no temporary file stays beside it.
    EXPECT_EQ(fs.after_power_cut(),
              (std::map<std::string, std::string>{{"run/stats.json", text}}));
  }
}

TEST(RunStatsTest, AFailureSaysWhereAndLeavesNothingHidden) {
  for (FileOp op : {FileOp::kCreate, FileOp::kWrite, FileOp::kSync,
                    FileOp::kClose, FileOp::kRename, FileOp::kOpenDir}) {
    FakeFileSystem fs({"run"});
    fs.fail(op, 1, EIO);
    Status s = write_stats_file(fs, "run/stats.json", kStats, "1-2");
    ASSERT_FALSE(s.ok()) << static_cast<int>(op);
    // The top message is the same whichever step failed; the cause sits at the end of the chain.
    EXPECT_EQ(s.error().message(),
              "cannot write the run's statistics to \"run/stats.json\"");
    EXPECT_EQ(s.error().chain().back(), "Input/output error (os error 5)");
    for (const auto& [path, bytes] : fs.files()) {
      EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
  }
  // No directory to put it in.
  FakeFileSystem fs;
  EXPECT_FALSE(write_stats_file(fs, "gone/stats.json", kStats, "1-2").ok());
}

TEST(RunStatsTest, CountsEverySyncMadeThroughIt) {
  FakeFileSystem fake({"d"});
  SyncCountingFileSystem fs(fake);
  auto file = fs.create_new("d/f");
  ASSERT_TRUE(file.ok() && *file);
  ASSERT_TRUE((*file)->sync().ok());
  auto dir = fs.open_directory("d");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE((*dir)->sync().ok());
  ASSERT_TRUE((*dir)->sync_file_system().ok());
  ASSERT_TRUE(fs.sync_file("d/f").ok());
  // One sync by each route: file handle, directory handle, whole file system and path. The fake
  // below must count four too, so the wrapper passes them on without adding or dropping one.
  EXPECT_EQ(fs.syncs(), 4u);
  EXPECT_EQ(fake.calls(FileOp::kSync), 4u);
}

}  // namespace
}  // namespace ad
