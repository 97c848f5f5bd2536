#pragma once

// What the tests of the sharding scripts share (shard_run.sh, alone and
// across ssh logins; slurm_array.sh): an archive of sgml filings served by
// the local HTTPS test server, the run of a script over its manifest, and
// the checks of what a sharded run printed and stored.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace ad::testing {

/// "shard-0K", the name of shard K (of at most ten).
std::string shard_name(int k);

/// Each line of a tagged event stream: its shard tag and the event.
std::vector<std::pair<std::string, boost::json::object>> tagged_events(
    const std::string& out);

/// The accession named by an error event's label.
std::string failed_accession(const boost::json::object& event);

/// 40 sgml filings of 2024-01-02, A0 ... A39, every fifth missing from the
/// archive (an error event), served over TLS for the life of the fixture,
/// to be run as `shards` shards; `work_` holds the manifest, `root()` is
/// the run's OUTPUT_ROOT.
class ShardFixture : public ::testing::Test {
 protected:
  explicit ShardFixture(int shards = 4);

  /// Writes `manifest` as work/jobs.jsonl and runs `bash SCRIPT SHARDS sgml
  /// work/jobs.jsonl ROOT 3 1 true CAP OPTION...` with the script under
  /// scripts/, in an environment of PATH, a HOME of its own, the built
  /// program as ARCHIVE_DOWNLOADER, the archive's URL and CA, and `env`;
  /// stopped after 240 s.
  ProcessResult run_script(const std::string& script, const std::string& shards,
                           const std::string& manifest, const std::string& cap,
                           const std::vector<std::string>& options = {},
                           const std::vector<std::string>& env = {});
  std::string root() const { return work_ / "run"; }

  /// Which shard's manifest holds each accession (lines that are no JSON
  /// record skipped); fails the test unless the shard manifests, in order,
  /// are the whole manifest and none is empty.
  std::map<std::string, std::string> shard_of_accession(
      const std::string& manifest);

  /// Checks the standard output `out` of a run of manifest_ with the cap
  /// `cap`: one event per manifest line, tagged with the shard that holds
  /// the line, and every document stored once, in that shard's own
  /// OUTPUT_DIR, as plain files (then OUTPUT_ROOT holds nothing else than
  /// the shard manifests and `bookkeeping`) or in tar batches.
  void expect_every_filing_once(const std::string& out, const std::string& cap,
                                std::vector<std::string> bookkeeping);

  /// manifest_ with a last line that is no record: it lands in the last
  /// shard and ends that shard's process at start.
  std::string manifest_failing_last_shard() const;
  /// Checks a run of manifest_failing_last_shard(): status 1, the last
  /// shard's report on standard error with its tag, and the events of every
  /// other shard.
  void expect_last_shard_failed(const ProcessResult& r);

  const int shards_;
  TempDir archive_, work_, home_;
  std::string manifest_;
  std::map<std::string, std::string> documents_;  // by accession
  std::optional<TestServer> server_;
};

}  // namespace ad::testing
