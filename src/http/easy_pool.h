#pragma once

#include <curl/curl.h>

#include <vector>

#include "base/thread_annotations.h"

namespace ad {

/// The easy handles of finished requests, reset for the next one: making
/// and freeing a handle per request costs more than the reset. Holds at most
/// as many as were ever in use at once, and cleans them up when destroyed
/// (before the share handle they used: see CurlEngine).
///
/// Thread-safe: a handle is taken on the thread that prepares a request and
/// given back on whichever finishes it. A handle is used by one thread at a
/// time, its owner's.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool() {
    MutexLock lock(mu_);
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  /// A reset handle from an earlier request, else a new one; null when
  /// libcurl cannot make one.
  CURL* take() AD_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  /// Resets `easy` (its options, not its caches) and keeps it.
  void give_back(CURL* easy) AD_EXCLUDES(mu_) {
    curl_easy_reset(easy);
    MutexLock lock(mu_);
    idle_.push_back(easy);
  }

 private:
  Mutex mu_;
  std::vector<CURL*> idle_ AD_GUARDED_BY(mu_);
};

}  // namespace ad
