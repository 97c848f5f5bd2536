/*
 * Counts syncs by wrapping what the inner file system opens. A CountedFile or CountedDirectory
 * owns the inner object, passes calls straight on to it and, for a sync, first bumps the counter
 * of the SyncCountingFileSystem it refers to. The two open functions at the end put the wrapper
 * around a successful result and hand a failed one back as it is.
 */
#include "output/sync_counting_file_system.h"

#include <utility>

namespace ad {

namespace {

class CountedFile final : public WritableFile {
 public:
  CountedFile(std::unique_ptr<WritableFile> inner, SyncCountingFileSystem& fs)
      : inner_(std::move(inner)), fs_(fs) {}

  Status write_at(std::span<const std::string_view> pieces,
                  uint64_t offset) override {
    return inner_->write_at(pieces, offset);
  }
  Status truncate(uint64_t size) override { return inner_->truncate(size); }
  Status sync() override {
    fs_.count();
    return inner_->sync();
  }
  Status close() override { return inner_->close(); }

 private:
  std::unique_ptr<WritableFile> inner_;
  SyncCountingFileSystem& fs_;
};

class CountedDirectory final : public Directory {
 public:
  CountedDirectory(std::unique_ptr<Directory> inner, SyncCountingFileSystem& fs)
      : inner_(std::move(inner)), fs_(fs) {}

  Result<std::vector<Entry>> list() override { return inner_->list(); }
  dev_t device() const override { return inner_->device(); }
  Status sync() override {
    fs_.count();
    return inner_->sync();
  }
  Status sync_file_system() override {
    // Counted before the call, so the total does not depend on how the sync ends.
    fs_.count();
    return inner_->sync_file_system();
  }

 private:
  std::unique_ptr<Directory> inner_;
  SyncCountingFileSystem& fs_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> SyncCountingFileSystem::create_new(
    const std::string& path) {
  Result<std::unique_ptr<WritableFile>> file = inner_.create_new(path);
  // A null file is passed on unwrapped: inside a CountedFile it would look like a usable file to
  // the caller, and the first call on it would go through a null pointer.
  if (!file.ok() || *file == nullptr) return file;
  return std::unique_ptr<WritableFile>(
      std::make_unique<CountedFile>(std::move(*file), *this));
}

Result<std::unique_ptr<Directory>> SyncCountingFileSystem::open_directory(
    const std::string& path) {
  Result<std::unique_ptr<Directory>> dir = inner_.open_directory(path);
  if (!dir.ok()) return dir;
  return std::unique_ptr<Directory>(
      std::make_unique<CountedDirectory>(std::move(*dir), *this));
}

}  // namespace ad
