#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "output/file_system.h"

namespace ad {

/// Whether `file_name` (one path component) has the shape of a run's hidden
/// file, ".partial-{token}-{n}", or of its lock file, ".lock-{token}": a
/// token is a decimal pid, alone or followed by "-" and 8 hex digits.
/// A later run removes such files when their run is gone, so no document
/// may be stored under such a name. Pure; any thread.
bool is_reserved_name(std::string_view file_name);

/// A new run token: the process id, "-", 8 random hex digits.
std::string new_run_token();

/// The hidden files of one writer of a run in an output directory (a run
/// has one for its output form, and one for its streamed documents): it
/// names them, keeps a lock file that tells other runs this one is alive,
/// and removes what runs that are gone left behind.
///
/// Hidden files are ".partial-{token}-{n}" in the directory of the file
/// they become; the lock file is "{output_dir}/.lock-{token}", taken with
/// an exclusive lock before the first hidden file is made and removed when
/// the run ends (a killed run leaves it, unlocked). A hidden file is the
/// leftover of a run that is gone when its lock file is missing or can be
/// locked: a later run removes it from the directories it writes into, and
/// never touches those of a run that is alive.
///
/// Uses `fs`, which must outlive it. Move-constructible only. Not
/// synchronised: one thread at a time.
class PartialFiles {
 public:
  /// Does no I/O. `token` as new_run_token makes it.
  PartialFiles(std::string output_dir, std::string token, FileSystem& fs);
  /// Removes the lock file, if taken (best effort).
  ~PartialFiles();
  PartialFiles(PartialFiles&&) = default;

  /// Takes the lock file unless held already; the first time also removes
  /// the output directory's leftovers (clean). Fails with the OS error of
  /// creating or locking it, unchanged, as a failure to write there.
  Status hold();

  /// The file name ("no directory") for the next hidden file. Call hold()
  /// first.
  std::string next_name();

  /// Removes from `dir`, whose listing is `entries`, the hidden files and
  /// lock files of runs that are gone. Best effort: a file that cannot be
  /// checked or removed stays.
  void clean(const std::string& dir,
             const std::vector<Directory::Entry>& entries);

 private:
  // Whether the run of `token` is gone; removes its lock file if so.
  bool gone(const std::string& token);

  FileSystem* fs_;
  std::string output_dir_;
  std::string token_;
  std::unique_ptr<FileLock> lock_;
  uint64_t next_ = 0;
  // Verdicts on other runs' tokens, so each is checked once: a run found
  // gone stays gone, and one found alive is left alone until the next run.
  std::map<std::string, bool> gone_;
};

}  // namespace ad
