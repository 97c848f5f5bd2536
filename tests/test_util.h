#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ad::testing {

/// A fresh directory under the system temp dir, removed with its contents
/// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
/// `plain` as one zstd frame (level 3) with its content size recorded.
std::string zstd(std::string_view plain);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

struct ProcessResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

/// Runs `argv[0]` (looked up in PATH) with `argv`, standard input closed.
/// `env` replaces the environment when given. Blocks until the child exits.
ProcessResult run_process(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& env = std::nullopt,
    const std::string& cwd = "");

/// Runs the built archive-downloader with `args` (argument 0 is added as
/// the binary's path) under `env` (a clean environment by default).
ProcessResult run_downloader(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             const std::string& cwd = "");

}  // namespace ad::testing
