// scripts/shard_run.sh: one manifest split over four processes of the built
// binary, run by GNU parallel against the local HTTPS test server.

#include <gtest/gtest.h>

#include <filesystem>

#include "shard_fixture.h"

namespace ad {
namespace {

class ShardRunTest : public testing::ShardFixture {
 protected:
  testing::ProcessResult shard_run(const std::string& manifest,
                                   const std::string& cap) {
    return run_script("shard_run.sh", std::to_string(shards_), manifest, cap);
  }
};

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
  expect_every_filing_once(r.out, cap, {"joblog"});
}

INSTANTIATE_TEST_SUITE_P(TarMaxBytes, ShardOutputTest,
                         ::testing::Values("none", "4096"),
                         [](const auto& info) { return info.param; });

// A shard whose process fails makes the whole run fail, naming the shard;
// the other shards run to their end.
TEST_F(ShardRunTest, AFailedShardFailsTheRun) {
  expect_last_shard_failed(shard_run(manifest_failing_last_shard(), "none"));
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
