#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/env.h"
#include "model/job.h"
#include "model/mode.h"

namespace ad {

/// The settings of one run, fixed once start-up ends.
struct Settings {
  Mode mode = Mode::Sgml;
  /// Present in `Xbrl` mode only (possibly empty). A secret: never log it.
  std::optional<std::string> api_key;
  std::vector<Job> jobs;
  std::string output_dir;
  uint64_t max_workers = 1;
  uint64_t decomp_workers = 1;
  bool decompress = false;
  /// Absent for plain files ("none"); otherwise the tar batch cap.
  std::optional<uint64_t> tar_max_bytes;
};

/// The positional arguments, as the usage line names them.
inline constexpr std::string_view kUsageArguments =
    "MODE MANIFEST OUTPUT_DIR MAX_WORKERS DECOMP_WORKERS DECOMPRESS "
    "TAR_MAX_BYTES";

/// Most permits the decompression limiter can hold.
inline constexpr uint64_t kMaxDecompWorkers = (uint64_t{1} << 61) - 1;

/// The start-up sequence: checks `args` (argument 0 is the program path),
/// parses the mode, reads the API key (`Xbrl` only), reads the manifest,
/// parses the numbers and the flag, creates OUTPUT_DIR and picks the output
/// form, in that order. Returns the settings or the first failure. Reads
/// files and creates directories; call from the driver's thread.
Result<Settings> run_startup(const std::vector<std::string>& args,
                             const EnvLookup& env);

/// "true" or "false" exactly; else "expected true or false, got {:?}".
Result<bool> parse_bool(std::string_view text);

}  // namespace ad
