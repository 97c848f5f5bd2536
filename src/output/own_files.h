#pragma once

#include <set>
#include <string>

#include "base/thread_annotations.h"
#include "output/file_system.h"

namespace ad {

/// The files a run has made in the output and not yet put in place or
/// removed: its hidden files and its lock file, by path. When the run ends
/// early, by a termination signal above all, remove_all() takes them away
/// from whichever thread sees the end, while other threads may still be
/// making and naming files.
///
/// Whoever makes such a file adds it first, and makes the file only when
/// add() agrees; whoever renames it into place or removes it forgets it
/// after. So remove_all() never removes a name the run has put in place: a
/// rename that comes after it fails instead, and no event names its file.
///
/// Uses `fs`, which must outlive it. Thread-safe: a mutex guards the paths
/// and is never held during I/O, so remove_all() never waits for a call
/// that another thread has under way.
class OwnFiles {
 public:
  explicit OwnFiles(FileSystem& fs) : fs_(&fs) {}

  /// Lists `path` as the run's own; false, listing nothing, once
  /// remove_all() has run (the run is ending: make no file).
  bool add(const std::string& path) AD_EXCLUDES(mu_);

  /// The file at `path` is in place or gone: no longer the run's to remove.
  void forget(const std::string& path) AD_EXCLUDES(mu_);

  /// Removes every file listed (best effort: a file already gone is no
  /// error) and refuses every later add(). Blocking.
  void remove_all() AD_EXCLUDES(mu_);

 private:
  FileSystem* fs_;
  Mutex mu_;
  std::set<std::string> paths_ AD_GUARDED_BY(mu_);
  bool closed_ AD_GUARDED_BY(mu_) = false;
};

}  // namespace ad
