#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/file_system.h"

namespace ad {

/// A FileSystem that hands every call to `inner` and counts the syncs made
/// through it: of files (WritableFile::sync, sync_file), of directories
/// (Directory::sync) and of whole file systems (sync_file_system), failed
/// ones included.
///
/// The files and directories it opens may outlive it only while `inner`
/// lives and nobody reads syncs(). Thread-safe as `inner` is; the count is
/// atomic.
class SyncCountingFileSystem final : public FileSystem {
 public:
  explicit SyncCountingFileSystem(FileSystem& inner) : inner_(inner) {}

  /// Syncs made so far. Any thread.
  uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

  Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  Status remove(const std::string& path) override {
    return inner_.remove(path);
  }
  Result<std::vector<std::string>> create_dirs(
      const std::string& path) override {
    return inner_.create_dirs(path);
  }
  Result<bool> is_directory(const std::string& path) override {
    return inner_.is_directory(path);
  }
  Result<std::unique_ptr<Directory>> open_directory(
      const std::string& path) override;
  Status sync_file(const std::string& path) override {
    count();
    return inner_.sync_file(path);
  }
  Result<std::unique_ptr<ReadableFile>> open_to_read(
      const std::string& path) override {
    return inner_.open_to_read(path);
  }
  Result<std::string> real_path(const std::string& path) override {
    return inner_.real_path(path);
  }
  Result<std::unique_ptr<FileLock>> create_lock(
      const std::string& path) override {
    return inner_.create_lock(path);
  }
  Result<TryLock> try_lock(const std::string& path) override {
    return inner_.try_lock(path);
  }
  Result<LockHolder> peek_lock(const std::string& path) override {
    return inner_.peek_lock(path);
  }

  void count() { syncs_.fetch_add(1, std::memory_order_relaxed); }

 private:
  FileSystem& inner_;
  std::atomic<uint64_t> syncs_{0};
};

}  // namespace ad
