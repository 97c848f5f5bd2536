#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ad {

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` as create_dir_all does, appending what it made to `made`.
Status make_dirs(const std::string& path, std::vector<std::string>& made) {
  // The empty path names the working directory, which exists.
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) {
    made.push_back(path);
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    // Create the parent first, then retry this level once.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      parent.resize(slash);
      if (Status st = make_dirs(parent, made); !st) return st;
      if (::mkdir(path.c_str(), 0777) == 0) {
        made.push_back(path);
        return {};
      }
      err = errno;
    }
  }
  // A racing creator, or a directory that was there all along.
  if (is_dir(path)) return {};
  return Error::from_errno(err);
}

}  // namespace

Result<std::vector<std::string>> create_dir_all(const std::string& path) {
  std::vector<std::string> made;
  if (Status st = make_dirs(path, made); !st) return std::move(st).error();
  return made;
}

void reserve_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int got = ::open("/dev/null", O_RDONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_all_at(int fd, std::span<const std::string_view> pieces,
                    uint64_t offset) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) {
      iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
  }
  size_t first = 0;
  while (first < iov.size()) {
    ssize_t n =
        ::pwritev(fd, iov.data() + first, static_cast<int>(iov.size() - first),
                  static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    offset += static_cast<uint64_t>(n);
    // Skip what was written: whole pieces, then part of the next one.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      iovec& v = iov[first];
      const size_t step = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + step;
      v.iov_len -= step;
      left -= step;
      if (v.iov_len == 0) ++first;
    }
  }
  return {};
}

}  // namespace ad
