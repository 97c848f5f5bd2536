/*
 * Turns the figures of a finished run into JSON and puts them in a file. The process's own CPU
 * time and memory are read from the system into the same struct, which has to happen before the
 * text is made. The file is built under a temporary name and takes its final one only when its
 * content is synced.
 */
#include "run/run_stats.h"

#include <sys/resource.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/debug_quote.h"

namespace ad {

namespace json = boost::json;

namespace {

// To the millisecond: finer is noise.
double milliseconds(double seconds) {
  // The result is still in seconds: 1.23456 becomes 1235 thousandths, then 1.235.
  return std::round(seconds * 1000) / 1000;
}

}  // namespace

std::string stats_json(const RunStats& s) {
  // Inserted in byte order, so that the keys come out in it.
  json::object o;
  o["bytes_stored"] = s.bytes;
  o["cpu_seconds"] = milliseconds(s.cpu_seconds);
  o["documents"] = s.documents;
  o["filings"] = s.filings;
  o["filings_complete"] = s.complete;
  o["filings_failed"] = s.failed;
  o["filings_missing"] = s.missing;
  o["peak_rss_bytes"] = s.peak_rss_bytes;
  o["requests_sent"] = s.requests;
  o["retries"] = s.retries;
  o["syncs"] = s.syncs;
  o["throttled_answers"] = s.throttled;
  o["throttled_pause_seconds"] = milliseconds(s.paused_seconds);
  o["wall_seconds"] = milliseconds(s.wall_seconds);
  return json::serialize(o);
}

void read_process_usage(RunStats& stats) {
  rusage usage{};
  // On failure the fields keep the values they had.
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  stats.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // Linux gives kilobytes.
  stats.peak_rss_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

Status write_stats_file(FileSystem& fs, const std::string& path,
                        const RunStats& stats, const std::string& token) {
  // Beside the target, so that the rename stays within one directory.
  const std::string hidden = path + ".tmp-" + token;
  const std::string text = stats_json(stats) + "\n";
  std::string dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part; its directory is the working one.
  if (dir.empty()) dir = ".";
  // Gathers the steps so that a failure in any of them leaves through the one cleanup below.
  auto write = [&]() -> Status {
    Result<std::unique_ptr<WritableFile>> file = fs.create_new(hidden);
    if (!file.ok()) return std::move(file).error();
    if (*file == nullptr) return Error::from_errno(EEXIST);
    const std::string_view pieces[] = {text};
    if (Status s = (*file)->write_at(pieces, 0); !s.ok()) return s;
    // Must come before the rename: otherwise a power cut could leave the final name on incomplete
    // content.
    if (Status s = (*file)->sync(); !s.ok()) return s;
    if (Status s = (*file)->close(); !s.ok()) return s;
    if (Status s = fs.rename(hidden, path); !s.ok()) return s;
    Result<std::unique_ptr<Directory>> parent = fs.open_directory(dir);
    if (!parent.ok()) return std::move(parent).error();
    // Makes the new name itself durable. If only this step or the opening before it fails, an
    // error is returned though the new file is already at its path.
    return (*parent)->sync();
  };
  Status written = write();
  if (written.ok()) return {};
  // The result is dropped so that the caller gets the first error, not one from the cleanup.
  static_cast<void>(fs.remove(hidden));
  return std::move(written).error().with_context(
      "cannot write the run's statistics to " + debug_quote(path));
}

}  // namespace ad
