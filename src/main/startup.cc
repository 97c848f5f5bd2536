/*
 * Turns the command line into Settings, checking one argument after another and returning the
 * first error. The order therefore decides which of several mistakes is reported. The output
 * directory is made only after the manifest and the worker counts have passed.
 */
#include "main/startup.h"

#include "base/debug_quote.h"
#include "base/decimal.h"
#include "base/fs.h"
#include "main/environment.h"
#include "manifest/manifest.h"

namespace ad {

Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Error("expected true or false, got " + debug_quote(text));
}

Result<Settings> run_startup(const std::vector<std::string>& args,
                             const EnvLookup& env) {
  // Arguments are text; refuse what is not, rather than guess an encoding.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      return Error("argument " + std::to_string(i) +
                   " is not valid unicode: " + debug_quote(args[i]));
    }
  }
  // The program path and seven settings. `args` may be empty, hence the stand-by name.
  if (args.size() != 8) {
    std::string program = args.empty() ? "archive-downloader" : args[0];
    return Error("usage: " + program + " " + std::string(kUsageArguments));
  }

  Settings s;
  auto mode = Mode::parse(args[1]);
  if (!mode) return std::move(mode).error();
  s.mode = *mode;

  // Read before the manifest, so a missing key is reported without parsing it.
  if (s.mode == Mode::Xbrl) {
    auto key = read_api_key(env);
    if (!key) return std::move(key).error();
    s.api_key = std::move(*key);
  }

  auto jobs = read_jobs(args[2]);
  if (!jobs) return std::move(jobs).error();
  s.jobs = std::move(*jobs);

  s.output_dir = args[3];

  auto max_workers = parse_unsigned(args[4]);
  if (!max_workers) return std::move(max_workers).error();
  s.max_workers = *max_workers;

  auto decomp_workers = parse_unsigned(args[5]);
  if (!decomp_workers) return std::move(decomp_workers).error();
  s.decomp_workers = *decomp_workers;

  auto decompress = parse_bool(args[6]);
  if (!decompress) return std::move(decompress).error();
  s.decompress = *decompress;

  // Checked once both counts and the switch have parsed, so malformed text is reported ahead of a
  // zero.
  if (s.max_workers == 0 || s.decomp_workers == 0) {
    return Error("worker counts must be positive");
  }
  if (s.decomp_workers > kMaxDecompWorkers) {
    return Error("DECOMP_WORKERS must be at most " +
                 std::to_string(kMaxDecompWorkers));
  }

  if (auto made = create_dir_all(s.output_dir); !made) {
    return std::move(made).error();
  }

  // "none" leaves tar_max_bytes as it was initialised, which selects plain files; other text must
  // parse as a number.
  if (args[7] != "none") {
    auto cap = parse_unsigned(args[7]);
    if (!cap) return std::move(cap).error();
    s.tar_max_bytes = *cap;
  }
  return s;
}

}  // namespace ad
