#include "output/output_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/debug_quote.h"
#include "base/fs.h"

namespace ad {

namespace {

bool has_parent_component(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Creates or truncates the file at `path` for writing: a descriptor, or -1
// with errno set. A symbolic link in the file's place is refused (ELOOP)
// rather than followed, so a link left in the output directory cannot
// redirect the write.
int open_new_file(const std::string& path) {
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
}

Result<std::string> write_plain_file(std::string_view output_dir,
                                     const DownloadItem& item) {
  if (Status s = check_item_name(item.name); !s.ok()) {
    return std::move(s).error();
  }
  std::string path = join_output_path(output_dir, item.name);
  // Most documents land in a directory that an earlier one made: try the
  // file first and make its directories only when that fails, then try
  // again (so every failure is reported as before, directories first).
  int fd = open_new_file(path);
  if (fd < 0) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      if (Status s = create_dir_all(path.substr(0, slash)); !s.ok()) {
        return std::move(s).error();
      }
    }
    fd = open_new_file(path);
    if (fd < 0) return Error::from_errno(errno);
  }
  Status written = write_all(fd, item.bytes.view());
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR && written.ok()) {
    return Error::from_errno(errno);
  }
  if (!written.ok()) return std::move(written).error();
  return path;
}

}  // namespace

Status check_item_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the name contains a NUL byte");
  }
  if (name.starts_with('/') || has_parent_component(name)) {
    return Error("refusing to write " + debug_quote(name) +
                 " outside the output directory");
  }
  if (name.empty() || name.ends_with('/')) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the name has no file name");
  }
  return {};
}

OutputSink OutputSink::directory(std::string output_dir) {
  return OutputSink(Directory{std::move(output_dir)});
}

OutputSink OutputSink::tar(std::string output_dir, uint64_t max_bytes) {
  return OutputSink(Form(std::in_place_type<TarBatchWriter>,
                         std::move(output_dir), max_bytes));
}

Result<std::string> OutputSink::write(DownloadItem item) {
  if (auto* writer = std::get_if<TarBatchWriter>(&form_)) {
    return writer->add(std::move(item));
  }
  return write_plain_file(std::get<Directory>(form_).output_dir, item);
}

Status OutputSink::finish() {
  if (auto* writer = std::get_if<TarBatchWriter>(&form_)) {
    return writer->finish();
  }
  return {};
}

}  // namespace ad
