#pragma once

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety) checks these; other
// compilers see nothing. Shared state names its mutex with AD_GUARDED_BY,
// and functions that expect a lock held say so with AD_REQUIRES.
#if defined(__clang__)
#define AD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AD_THREAD_ANNOTATION(x)
#endif

#define AD_CAPABILITY(x) AD_THREAD_ANNOTATION(capability(x))
#define AD_SCOPED_CAPABILITY AD_THREAD_ANNOTATION(scoped_lockable)
#define AD_GUARDED_BY(x) AD_THREAD_ANNOTATION(guarded_by(x))
#define AD_REQUIRES(...) AD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AD_EXCLUDES(...) AD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define AD_ACQUIRE(...) AD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AD_RELEASE(...) AD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace ad {

/// A std::mutex that the analysis knows as a lock. Wait on it with
/// std::condition_variable_any.
class AD_CAPABILITY("mutex") Mutex {
 public:
  void lock() AD_ACQUIRE() { mu_.lock(); }
  void unlock() AD_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

/// Holds a Mutex for its scope.
class AD_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) AD_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() AD_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace ad
