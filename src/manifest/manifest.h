#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "model/job.h"

namespace ad {

/// Reads the manifest at `path` (relative paths are taken against the
/// working directory): one JSON `Job` record per line, LF or CRLF ended.
///
/// Returns the jobs in line order (job k came from line k + 1; possibly
/// empty), owned by the caller. Reading is all or nothing; the first failure
/// is returned and the jobs read so far are dropped:
/// - the file cannot be opened or read: the OS error as it is,
///   "{description} (os error {n})";
/// - a line is not valid UTF-8: "stream did not contain valid UTF-8";
/// - a line is not a valid record: "invalid manifest record on line {n}"
///   caused by the JSON reader's message, "{what} at line 1 column {c}".
///   Blank lines are not skipped; they fail too.
///
/// The file is closed before returning. Blocking; any thread.
Result<std::vector<Job>> read_jobs(const std::string& path);

}  // namespace ad
