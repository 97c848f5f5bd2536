/*
 * Keeps a mutex-guarded set of paths until one final sweep removes their files.
 */
#include "output/own_files.h"

#include <utility>

namespace ad {

bool OwnFiles::add(const std::string& path) {
  MutexLock lock(mu_);
  if (closed_) return false;
  paths_.insert(path);
  return true;
}

void OwnFiles::forget(const std::string& path) {
  MutexLock lock(mu_);
  paths_.erase(path);
}

void OwnFiles::remove_all() {
  std::set<std::string> paths;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // Emptied under the same lock that closes the set: a racing add() is either swept here or
    // refused.
    paths = std::exchange(paths_, {});
  }
  for (const std::string& path : paths) static_cast<void>(fs_->remove(path));
}

}  // namespace ad
