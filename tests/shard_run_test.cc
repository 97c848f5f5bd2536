// scripts/shard_run.sh: one manifest split over four processes of the built
// binary, run by GNU parallel against the local HTTPS test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

// The regular members of the batch at `path`, read in process: these tests
// check where filings land; the tar tests check the format against other
// readers.
std::map<std::string, std::string> batch_members(const std::string& path) {
  std::map<std::string, std::string> members;
  for (TarMember& m : testing::tar_reader_members(testing::read_file(path))) {
    if (m.is_regular()) members[m.path] = std::string(m.content.view());
  }
  return members;
}

constexpr int kShards = 4;
constexpr int kFilings = 40;

std::string shard_name(int k) { return "shard-0" + std::to_string(k); }

class ShardRunTest : public ::testing::Test {
 protected:
  ShardRunTest() {
    std::filesystem::create_directories(archive_ / "2024-01-02");
    for (int i = 0; i < kFilings; ++i) {
      std::string acc = "A" + std::to_string(i);
      manifest_ += record(acc);
      // Every fifth filing is missing from the archive: an error event.
      if (i % 5 == 4) continue;
      documents_[acc] = "<SGML>" + acc + " " + std::string(i * 100, 's');
      testing::write_file(archive_ / ("2024-01-02/" + acc + ".sgml.zst"),
                          testing::zstd(documents_[acc]));
    }
    server_.emplace(archive_.path());
  }

  static std::string record(const std::string& acc) {
    return "{\"filingDate\":\"2024-01-02\",\"accession\":\"" + acc + "\"}\n";
  }

  testing::ProcessResult shard_run(const std::string& manifest,
                                   const std::string& cap) {
    testing::write_file(work_ / "jobs.jsonl", manifest);
    const char* path = std::getenv("PATH");
    return testing::run_process(
        {"bash", std::string(AD_TESTS_DIR) + "/../scripts/shard_run.sh",
         std::to_string(kShards), "sgml", work_ / "jobs.jsonl", root(), "3",
         "1", "true", cap},
        std::vector<std::string>{
            std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "HOME=" + home_.path(),  // parallel keeps its files there
            std::string("ARCHIVE_DOWNLOADER=") + AD_BINARY,
            "VELMARIK_SGML_BASE_URL=" + server_->url(""),
            "VELMARIK_EXTRA_CA_FILE=" + server_->ca_file()});
  }
  std::string root() const { return work_ / "run"; }

  // Which shard's manifest holds each accession (lines that are no JSON
  // record skipped); fails the test unless the shard manifests, in order,
  // are the whole manifest and none is empty.
  std::map<std::string, std::string> shard_of_accession(
      const std::string& manifest) {
    std::map<std::string, std::string> shard_of;
    std::string joined;
    for (int k = 0; k < kShards; ++k) {
      std::string piece =
          testing::read_file(root() + "/" + shard_name(k) + ".jsonl");
      EXPECT_NE(piece, "") << shard_name(k) << " got no work";
      joined += piece;
      for (const auto& line : testing::split_lines(piece)) {
        boost::system::error_code ec;
        boost::json::value job = boost::json::parse(line, ec);
        if (ec) continue;
        shard_of[std::string(job.at("accession").as_string())] = shard_name(k);
      }
    }
    EXPECT_EQ(joined, manifest);
    return shard_of;
  }

  testing::TempDir archive_, work_, home_;
  std::string manifest_;
  std::map<std::string, std::string> documents_;  // by accession
  std::optional<testing::TestServer> server_;
};

// Each event: its shard tag and the event itself.
std::vector<std::pair<std::string, boost::json::object>> tagged_events(
    const std::string& out) {
  std::vector<std::pair<std::string, boost::json::object>> events;
  for (const auto& line : testing::split_lines(out)) {
    size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    events.emplace_back(line.substr(0, tab),
                        boost::json::parse(line.substr(tab + 1)).as_object());
  }
  return events;
}

// The accession named by an error event's label.
std::string failed_accession(const boost::json::object& event) {
  std::string message(event.at("message").as_string());
  const std::string label = "filing_date=2024-01-02 accession=";
  EXPECT_EQ(message.rfind(label, 0), 0u) << message;
  return message.substr(label.size(), message.find(": ") - label.size());
}

// TAR_MAX_BYTES as the parameter, so that ctest runs both side by side.
class ShardOutputTest : public ShardRunTest,
                        public ::testing::WithParamInterface<std::string> {};

// One event per manifest line, from the shard that holds the line, and
// every document stored once, in that shard's own OUTPUT_DIR: as plain
// files, and as tar batches (whose names every shard starts afresh).
TEST_P(ShardOutputTest, EveryFilingOnceAcrossFourShards) {
  const std::string cap = GetParam();
  auto r = shard_run(manifest_, cap);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto shard_of = shard_of_accession(manifest_);

  std::map<std::string, int> events_of;  // by accession
  size_t complete = 0;
  std::set<std::string> batches;  // relative to the run's root
  for (const auto& [tag, event] : tagged_events(r.out)) {
    if (event.at("type") == "error") {
      std::string acc = failed_accession(event);
      ++events_of[acc];
      EXPECT_EQ(tag, shard_of[acc]) << acc;
      EXPECT_FALSE(documents_.contains(acc)) << boost::json::serialize(event);
      continue;
    }
    ASSERT_EQ(event.at("type"), "complete") << boost::json::serialize(event);
    ++complete;
    const auto& paths = event.at("paths").as_array();
    ASSERT_EQ(paths.size(), 1u);
    std::string path(paths[0].as_string());
    EXPECT_EQ(path.rfind(tag + "/", 0), 0u) << path;
    if (cap == "none") {
      std::string acc = std::filesystem::path(path).stem();
      ++events_of[acc];
      EXPECT_EQ(tag, shard_of[acc]) << acc;
      EXPECT_EQ(path, tag + "/2024-01-02/" + acc + ".sgml");
    } else {
      batches.insert(path);
    }
  }

  if (cap == "none") {
    std::vector<std::string> expected = {"joblog"};
    for (int k = 0; k < kShards; ++k) {
      expected.push_back(shard_name(k) + ".jsonl");
    }
    for (const auto& [acc, text] : documents_) {
      std::string path = shard_of[acc] + "/2024-01-02/" + acc + ".sgml";
      expected.push_back(path);
      EXPECT_EQ(testing::read_file(root() + "/" + path), text) << acc;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::files_under(root()), expected);
  } else {
    // Documents by accession, from every batch of every shard.
    std::map<std::string, std::string> stored;
    for (const auto& batch : batches) {
      for (auto& [name, bytes] : batch_members(root() + "/" + batch)) {
        std::string acc = std::filesystem::path(name).stem();
        EXPECT_EQ(name, "2024-01-02/" + acc + ".sgml");
        EXPECT_EQ(batch.substr(0, batch.find('/')), shard_of[acc]) << acc;
        EXPECT_TRUE(stored.emplace(acc, std::move(bytes)).second)
            << acc << " stored twice";
        ++events_of[acc];
      }
    }
    EXPECT_EQ(stored, documents_);
  }
  EXPECT_EQ(complete, documents_.size());
  EXPECT_EQ(events_of.size(), static_cast<size_t>(kFilings));
  for (const auto& [acc, n] : events_of) EXPECT_EQ(n, 1) << acc;
}

INSTANTIATE_TEST_SUITE_P(TarMaxBytes, ShardOutputTest,
                         ::testing::Values("none", "4096"),
                         [](const auto& info) { return info.param; });

// A shard whose process fails makes the whole run fail, naming the shard;
// the other shards run to their end.
TEST_F(ShardRunTest, AFailedShardFailsTheRun) {
  // The last line lands in the last shard and ends that process at start.
  const std::string manifest = manifest_ + "{\"filingDate\":\"2024-01-02\"\n";
  auto r = shard_run(manifest, "none");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find(shard_name(kShards - 1) +
                       "\tError: invalid manifest record on line "),
            std::string::npos)
      << r.err;
  auto shard_of = shard_of_accession(manifest);
  size_t held_by_others = 0;
  for (const auto& [acc, shard] : shard_of) {
    held_by_others += shard != shard_name(kShards - 1);
  }
  auto events = tagged_events(r.out);
  EXPECT_EQ(events.size(), held_by_others);
  for (const auto& [tag, event] : events) {
    EXPECT_NE(tag, shard_name(kShards - 1)) << boost::json::serialize(event);
  }
}

// Files of an earlier run would pass for this run's: a used OUTPUT_ROOT is
// refused before anything runs.
TEST_F(ShardRunTest, AUsedOutputRootIsRefused) {
  std::filesystem::create_directories(root() + "/shard-00");
  testing::write_file(root() + "/shard-00/batch_000001.tar", "old");
  auto r = shard_run(manifest_, "none");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "shard_run: " + root() + " is not empty; give a new OUTPUT_ROOT\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::files_under(root()),
            std::vector<std::string>{"shard-00/batch_000001.tar"});
}

}  // namespace
}  // namespace ad
