#include "output/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fs.h"

namespace ad {

namespace {

// Linux releases the descriptor even when close reports EINTR.
Status close_fd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
  return {};
}

Status fdatasync_fd(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return {};
}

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

  Status sync() override { return fdatasync_fd(fd_); }

  Status close() override {
    if (fd_ < 0) return {};
    return close_fd(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

class PosixDirectory final : public Directory {
 public:
  PosixDirectory(int fd, dev_t device) : fd_(fd), device_(device) {}
  ~PosixDirectory() override { static_cast<void>(close_fd(fd_)); }

  Result<std::vector<Entry>> list() override {
    // A descriptor of its own: readdir moves the one it reads from.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      static_cast<void>(close_fd(fd));
      return Error::from_errno(err);
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        regular = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      entries.push_back({std::string(name), regular});
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Error::from_errno(err);
    return entries;
  }

  dev_t device() const override { return device_; }

  Status sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Error::from_errno(errno);
    }
    return {};
  }

  Status sync_file_system() override {
    if (::syncfs(fd_) != 0) return Error::from_errno(errno);
    return {};
  }

 private:
  int fd_;
  dev_t device_;
};

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(int fd) : fd_(fd) {}
  ~PosixReadable() override { static_cast<void>(close_fd(fd_)); }

  Result<size_t> read_at(std::span<char> into, uint64_t offset) override {
    for (;;) {
      const ssize_t n =
          ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }

 private:
  int fd_;
};

class PosixLock final : public FileLock {
 public:
  PosixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closing the descriptor releases the lock.
  ~PosixLock() override { static_cast<void>(close_fd(fd_)); }

  Status remove_and_release() override {
    if (::unlink(path_.c_str()) != 0) return Error::from_errno(errno);
    return {};
  }

  // One pwrite: the note is a few bytes.
  Status write_note(std::string_view note) override {
    for (;;) {
      const ssize_t n = ::pwrite(fd_, note.data(), note.size(), 0);
      if (n == static_cast<ssize_t>(note.size())) return {};
      if (n >= 0) return Error::from_errno(ENOSPC);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Opens a file that someone else may have put at `path` for reading: never
// through a symbolic link (ELOOP), never waiting for a FIFO's writer, and
// only a regular file (else EISDIR for a directory, EINVAL for the rest).
// The descriptor, or -1 with errno set.
int open_foreign(const std::string& path) {
  auto kind_error = [](const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  };
  // Looked at first, so that a device is not even opened; checked again on
  // the descriptor, since the name may change in between.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  int err = kind_error(st);
  if (err != 0) {
    errno = err;
    return -1;
  }
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  err = ::fstat(fd, &st) != 0 ? errno : kind_error(st);
  if (err == 0) return fd;
  static_cast<void>(close_fd(fd));
  errno = err;
  return -1;
}

// Whether `err`, from open_foreign, means that something other than a
// regular file is at the name.
bool not_a_regular_file(int err) {
  return err == ELOOP || err == EISDIR || err == EINVAL;
}

// Whether `fd`, locked, is still the file at `path`: someone who locked an
// abandoned lock file before us may have removed it meanwhile.
bool still_linked(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) override {
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return std::unique_ptr<WritableFile>();
    if (fd < 0) return Error::from_errno(errno);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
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

  Result<std::vector<std::string>> create_dirs(
      const std::string& path) override {
    return create_dir_all(path);
  }

  Result<bool> is_directory(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT) return false;
    return Error::from_errno(errno);
  }

  Result<std::unique_ptr<Directory>> open_directory(
      const std::string& path) override {
    const int fd = ::open(path.empty() ? "." : path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      static_cast<void>(close_fd(fd));
      return Error::from_errno(err);
    }
    return std::unique_ptr<Directory>(
        std::make_unique<PosixDirectory>(fd, st.st_dev));
  }

  Status sync_file(const std::string& path) override {
    const int fd = open_foreign(path);
    if (fd < 0) return Error::from_errno(errno);
    Status synced = fdatasync_fd(fd);
    Status closed = close_fd(fd);
    return synced.ok() ? closed : synced;
  }

  Result<std::unique_ptr<ReadableFile>> open_to_read(
      const std::string& path) override {
    const int fd = open_foreign(path);
    if (fd < 0) return Error::from_errno(errno);
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadable>(fd));
  }

  Result<std::string> real_path(const std::string& path) override {
    char* resolved = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!resolved) return Error::from_errno(errno);
    std::string out = resolved;
    std::free(resolved);
    return out;
  }

  Result<std::unique_ptr<FileLock>> create_lock(
      const std::string& path) override {
    const int fd = ::open(
        path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return std::unique_ptr<FileLock>();
    if (fd < 0) return Error::from_errno(errno);
    auto lock = std::make_unique<PosixLock>(fd, path);
    // A run that met the new file before it was locked may have taken it
    // for abandoned and removed it: then the name is free again, and
    // the caller picks another.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, path)) {
      return std::unique_ptr<FileLock>();
    }
    return std::unique_ptr<FileLock>(std::move(lock));
  }

  Result<TryLock> try_lock(const std::string& path) override {
    const int fd = open_foreign(path);
    if (fd < 0 && errno == ENOENT) return TryLock{nullptr, true};
    if (fd < 0 && not_a_regular_file(errno)) return TryLock{};
    if (fd < 0) return Error::from_errno(errno);
    auto lock = std::make_unique<PosixLock>(fd, path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return TryLock{};
      return Error::from_errno(errno);
    }
    if (!still_linked(fd, path)) return TryLock{nullptr, true};
    return TryLock{std::move(lock), false};
  }

  Result<LockHolder> peek_lock(const std::string& path) override {
    const int fd = open_foreign(path);
    if (fd < 0 && (errno == ENOENT || not_a_regular_file(errno))) {
      return LockHolder{};
    }
    if (fd < 0) return Error::from_errno(errno);
    // A shared lock is refused while the owner holds its exclusive one.
    LockHolder holder;
    int err = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
      holder.live = true;
      char note[64];
      const ssize_t n = ::pread(fd, note, sizeof note, 0);
      if (n > 0) holder.note.assign(note, static_cast<size_t>(n));
    } else {
      err = errno;
    }
    static_cast<void>(close_fd(fd));
    if (err != 0) return Error::from_errno(err);
    return holder;
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace ad
