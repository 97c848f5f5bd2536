#include "output/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/fs.h"

namespace ad {

namespace {

class PosixFile final : public WritableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { static_cast<void>(close()); }

  Status write_at(std::span<const std::string_view> pieces,
                  uint64_t offset) override {
    return write_all_at(fd_, pieces, offset);
  }

  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return Error::from_errno(errno);
    }
    return {};
  }

  Status close() override {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      return Error::from_errno(errno);
    }
    return {};
  }

 private:
  int fd_;
};

// The file at `path` opened for writing, created if missing; null when
// `flags` hold O_EXCL and the name is taken.
Result<std::unique_ptr<WritableFile>> open_file(const std::string& path,
                                                int flags) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (fd < 0 && errno == EEXIST && (flags & O_EXCL)) {
    return std::unique_ptr<WritableFile>();
  }
  if (fd < 0) return Error::from_errno(errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) override {
    return open_file(path, O_EXCL | O_NOFOLLOW);
  }

  Result<std::unique_ptr<WritableFile>> create_or_truncate(
      const std::string& path) override {
    return open_file(path, O_TRUNC);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::from_errno(errno);
    }
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::from_errno(errno);
    return {};
  }

  Status create_dir_all(const std::string& path) override {
    return ad::create_dir_all(path);
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace ad
