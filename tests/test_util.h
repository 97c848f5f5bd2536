#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/tar_reader.h"
#include "model/download_item.h"
#include "model/job.h"
#include "output/staging.h"

namespace ad::testing {

/// The filing date of the jobs that the tests make.
inline constexpr const char* kDate = "2024-01-02";

/// The API key the tests give, spelled so that a leak of it shows.
inline constexpr const char* kApiKey = "SECRET-API-KEY-7f3";

/// Where the tests' XBRL download-link service answers.
inline constexpr const char* kXbrlEndpoint = "https://api.test/v3/get-s3-link";

/// The run token of the output the tests make, so that the hidden names it
/// writes are known; and durable output under it.
inline constexpr const char* kToken = "1-00000000";
inline const OutputOptions kDurable{true, kToken};

/// The job for `accession` filed on `date`, nothing else set.
Job job(std::string date, std::string accession);

/// What the program prints on standard error when it stops on `message`,
/// and on `message` caused by `cause`.
std::string report(const std::string& message);
std::string report(const std::string& message, const std::string& cause);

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

/// A document named `name` holding `bytes`.
DownloadItem make_item(std::string name, std::string bytes);

/// A ustar header with every field filled in, the checksum included, so that
/// only `name` and `size` (as given, then cut to their fields of 100 and 12
/// bytes) make a difference.
std::string ustar_header(std::string_view name, std::string_view size);

/// The GNU header block of a regular file whose name field holds `stored`,
/// laid out field by field, as the tar batch writer must write it.
std::array<char, 512> gnu_file_header(std::string_view stored, uint64_t size);

/// The members that TarReader finds in the archive `bytes`, in order; fails
/// the test (and stops there) when they do not read as a whole archive.
std::vector<TarMember> tar_reader_members(std::string bytes);

/// The write end of a pipe whose read end is closed, with SIGPIPE ignored:
/// every write to it fails with EPIPE. The caller closes it.
int pipe_without_reader();

struct ProcessResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

/// `argv[0]` (looked up in PATH) started with `argv`, standard input on
/// /dev/null, standard output and standard error read by the test. `env`
/// replaces the environment when given (sanitizer options excepted: they
/// are kept). Killed and reaped if still running when destroyed.
class ChildProcess {
 public:
  ChildProcess(
      const std::vector<std::string>& argv,
      const std::optional<std::vector<std::string>>& env = std::nullopt,
      const std::string& cwd = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The next line of standard output without its "\n", waiting for it;
  /// nothing once the output ends (or was closed) without one.
  std::optional<std::string> read_line();
  /// Closes the test's end of standard output: the child's writes to it
  /// fail from now on.
  void close_output();
  /// Reads standard output (what read_line has not returned) and standard
  /// error to their ends, and waits for the child's exit.
  ProcessResult wait();
  /// Sends `sig` to the child (before wait()).
  void send_signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string unread_;
};

/// A tmpfs mounted over `dir` (made if missing) with mount `options` for
/// the object's life, when this process may mount one (root on Linux);
/// mounted() tells. Unmounted when destroyed.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& options);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

/// Limits the size of the files that this process (and the children it
/// starts meanwhile) write to `bytes`, for the object's life: a write beyond
/// it fails with EFBIG ("File too large") instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t old_soft_;
  void (*old_handler_)(int);
};

/// Runs `argv[0]` (looked up in PATH) with `argv`, standard input closed.
/// `env` replaces the environment when given (sanitizer options excepted:
/// they are kept). Blocks until the child exits.
ProcessResult run_process(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& env = std::nullopt,
    const std::string& cwd = "");

/// Runs the built archive-downloader with `args` (argument 0 is added as
/// the binary's path) under `env` (a clean environment by default).
ProcessResult run_downloader(const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             const std::string& cwd = "");

/// Ways to cut `n` bytes for a reader fed in pieces, each the ascending
/// offsets where pieces end: at every single point (every `stride`-th one),
/// into single bytes, and into runs of random length (up to 7, 300 and
/// 20,000 bytes) from fixed seeds.
std::vector<std::vector<size_t>> cut_patterns(size_t n, size_t stride = 1);

/// The lines of `text`, each without its "\n"; fails the test when the text
/// does not end with a newline.
std::vector<std::string> split_lines(const std::string& text);

/// Every entry below `dir` but directories (symbolic links are listed, not
/// followed), as paths relative to it, sorted; none when `dir` is missing.
std::vector<std::string> files_under(const std::string& dir);

/// The members of the tar file at `path` by name, with their bytes, as
/// Python's tarfile reads them; fails the test when it cannot read them all.
std::map<std::string, std::string> tar_members(const std::string& path);
/// The same for several tar files, read by one Python process, in order.
std::vector<std::map<std::string, std::string>> tar_members(
    const std::vector<std::string>& paths);

}  // namespace ad::testing
