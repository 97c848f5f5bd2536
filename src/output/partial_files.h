#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "output/file_system.h"
#include "output/own_files.h"

namespace ad {

/// Whether `file_name` (one path component) has the shape of a run's hidden
/// file, ".partial-{token}-{n}", or of its lock file, ".lock-{token}": a
/// token is a decimal pid, alone or followed by "-" and 8 hex digits.
/// A later run removes such files when their run is gone, so no document
/// may be stored under such a name. Pure; any thread.
bool is_reserved_name(std::string_view file_name);

/// A new run token: the process id, "-", 8 random hex digits.
std::string new_run_token();

/// What a run stores, as its lock file tells other runs ("plain" or "tar").
/// Runs that store plain files share directories: each puts whole files in
/// place by rename, and neither removes what the other makes. A run that
/// stores tar batches numbers them from 1 in its output directory, so it
/// shares that directory with no other live run.
enum class RunForm { kPlainFiles, kTarBatches };

/// The hidden files of one run: it names them, keeps a lock file that tells
/// other runs this one is alive and what it stores, keeps the run out of
/// directories that another live run may not share with it, and removes
/// what runs that are gone left behind.
///
/// Hidden files are ".partial-{token}-{n}" in the directory of the file
/// they become (or, for a streamed document, at the top of the output
/// directory); the lock file is "{output_dir}/.lock-{token}", holding the
/// run's form, taken with an exclusive lock before the first hidden file is
/// made and removed when the run ends (a killed run leaves it, unlocked).
/// Every hidden file and the lock file are listed in `own` (OwnFiles) while
/// they are the run's.
///
/// A hidden file is the leftover of a run that is gone when its run's lock
/// file can be locked, or cannot be found: it is looked for in the hidden
/// file's directory, every directory between it and the output directory,
/// and every directory above it, so that a live run whose output directory
/// lies inside this one's, or holds it, keeps its files. A later run
/// removes leftovers from the directories it writes into, and never
/// touches those of a run that is alive, nor anything that is not a
/// regular file.
///
/// Uses `fs`, which must outlive it. Thread-safe: the writers of the run
/// and the jobs that stream documents share it. One mutex guards the name
/// counter and the lock; another the verdicts on other runs, held while
/// they are checked (I/O), by hold() and enter() alone.
class PartialFiles {
 public:
  /// Does no I/O. `token` as new_run_token makes it; `own` lists the run's
  /// files (a list of its own when null).
  PartialFiles(std::string output_dir, std::string token, RunForm form,
               FileSystem& fs, std::shared_ptr<OwnFiles> own = nullptr);
  /// Removes the lock file, if taken (best effort).
  ~PartialFiles();
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  const std::string& output_dir() const { return output_dir_; }

  /// Takes the lock file unless held already, writes the run's form into
  /// it, then checks that no live run shares the output directory where it
  /// may not: a tar run refuses any other live run's lock file in its
  /// output directory, and a plain-file run's in a directory above it (that
  /// run may store documents in this one); a plain-file run refuses a tar
  /// run's in its output directory. Then removes the output directory's
  /// leftovers. Fails with the OS error of taking the lock file ("taking a
  /// lock file in {dir}: " in front), or with the refusal, which names the
  /// other run's lock file; either way the run holds no lock file after.
  Status hold() AD_EXCLUDES(mu_, check_mu_);

  /// A new hidden file in `dir` (which must be the output directory or
  /// below it), listed as the run's own: its path and the open file. Call
  /// hold() first. A taken name (another run's, or anything left there) is
  /// skipped. Fails with the OS error of create_new, unchanged, or when the
  /// run is ending (OwnFiles::remove_all).
  struct Created {
    std::string path;
    std::unique_ptr<WritableFile> file;
  };
  Result<Created> create(const std::string& dir) AD_EXCLUDES(mu_);

  /// The hidden file `path` was put in place: no longer the run's own.
  void forget(const std::string& path);
  /// Removes the run's hidden file `path` and forgets it (best effort).
  void remove(const std::string& path);

  /// Readies `dir` (listed as `entries`), a directory the run is about to
  /// store plain files in for the first time: fails when a live tar run
  /// holds a lock file there (its output directory lies inside this run's),
  /// naming it; else removes the leftovers of runs that are gone.
  Status enter(const std::string& dir,
               const std::vector<Directory::Entry>& entries)
      AD_EXCLUDES(check_mu_);

 private:
  // Takes the lock file: the OS error, or success.
  Status take_lock() AD_REQUIRES(check_mu_) AD_EXCLUDES(mu_);
  // The first live run in `dir` (listed as `entries`) that this run may not
  // share it with, as a refusal; `above` when `dir` holds the output
  // directory.
  Status check_runs(const std::string& dir,
                    const std::vector<Directory::Entry>& entries, bool above)
      AD_REQUIRES(check_mu_);
  // Removes from `dir` the hidden files and lock files of runs that are
  // gone.
  void clean(const std::string& dir,
             const std::vector<Directory::Entry>& entries)
      AD_REQUIRES(check_mu_);
  // Whether the run of `token`, whose file is in `dir`, is gone; removes
  // its lock file if so.
  bool gone(const std::string& token, const std::string& dir)
      AD_REQUIRES(check_mu_);
  std::string token() AD_EXCLUDES(mu_);

  FileSystem* fs_;
  const std::string output_dir_;
  const RunForm form_;
  const std::shared_ptr<OwnFiles> own_;
  Mutex mu_;
  std::string token_ AD_GUARDED_BY(mu_);
  std::unique_ptr<FileLock> lock_ AD_GUARDED_BY(mu_);
  std::string lock_path_ AD_GUARDED_BY(mu_);
  uint64_t next_ AD_GUARDED_BY(mu_) = 0;
  Mutex check_mu_;
  // Verdicts on other runs' tokens, so each is checked once: a run found
  // gone stays gone, and one found alive is left alone until the next run.
  std::map<std::string, bool> gone_ AD_GUARDED_BY(check_mu_);
  // A refusal to share, which stands for the rest of the run.
  Status refused_ AD_GUARDED_BY(check_mu_);
};

}  // namespace ad
