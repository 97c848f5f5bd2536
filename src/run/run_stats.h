#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "output/file_system.h"

namespace ad {

/// What a run did, for the operator: the summary that VELMARIK_STATS_FILE
/// receives. Plain values, gathered once the run has ended.
struct RunStats {
  uint64_t filings = 0;  // records of the manifest
  uint64_t complete = 0;
  uint64_t missing = 0;
  uint64_t failed = 0;
  uint64_t documents = 0;  // of complete events
  uint64_t bytes = 0;      // their bytes
  uint64_t requests = 0;   // each sending counted
  uint64_t retries = 0;
  uint64_t throttled = 0;  // answers 429 or 503
  double paused_seconds = 0;
  uint64_t syncs = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  uint64_t peak_rss_bytes = 0;
};

/// `stats` as one compact JSON object, keys in byte order: "bytes_stored",
/// "cpu_seconds", "documents", "filings", "filings_complete",
/// "filings_failed", "filings_missing", "peak_rss_bytes", "requests_sent",
/// "retries", "syncs", "throttled_answers", "throttled_pause_seconds",
/// "wall_seconds"; counts as integers, seconds as numbers. Pure; any thread.
std::string stats_json(const RunStats& stats);

/// Sets the CPU seconds (user and system) and the peak resident bytes of
/// `stats` from what this process used so far (getrusage).
void read_process_usage(RunStats& stats);

/// Writes stats_json(stats) and a newline to `path` so that it is whole or
/// absent there, surviving a power cut: to the hidden "{path}.tmp-{token}"
/// first, synced, renamed over `path`, then the directory synced. Fails
/// with "cannot write the run's statistics to {path quoted}" over the OS
/// error; the hidden file is removed then. Blocking.
Status write_stats_file(FileSystem& fs, const std::string& path,
                        const RunStats& stats, const std::string& token);

}  // namespace ad
