#include "output/output_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/debug_quote.h"
#include "base/fs.h"
#include "base/text.h"

namespace ad {

namespace {

// Hidden files are ".partial-{pid}-{counter}": the leading dot keeps them out
// of ordinary listings, the pid apart from other runs in the same directory.
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr size_t kMaxPartialNameSize =
    kPartialPrefix.size() + 10 + 1 + 20;  // pid_t and uint64_t in decimal

std::string partial_name(pid_t pid, uint64_t counter) {
  return std::string(kPartialPrefix) + std::to_string(pid) + "-" +
         std::to_string(counter);
}

Status check_plain_name(std::string_view output_dir, std::string_view name) {
  if (Status s = check_item_name(name); !s.ok()) return s;
  for (std::string_view part : split_path(name)) {
    if (part.size() > NAME_MAX) {
      return Error("refusing to write " + debug_quote(name) +
                   ": a name component is longer than " +
                   std::to_string(NAME_MAX) + " bytes");
    }
  }
  // The longer of the two paths that the write uses, the hidden file's and
  // the final one, must leave room for the terminating NUL.
  const size_t path_size = join_output_path(output_dir, name).size();
  const size_t leaf_size = name.size() - (name.rfind('/') + 1);
  if (path_size - leaf_size + std::max(leaf_size, kMaxPartialNameSize) >=
      PATH_MAX) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the path is too long for the file system");
  }
  return {};
}

// Creates the file at `path` for writing, only if nothing is there: a
// descriptor, or -1 with errno set (EEXIST when the name is taken).
int create_new_file(const std::string& path) {
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Writes all of `bytes` to `fd` and closes it.
Status write_and_close(int fd, std::string_view bytes) {
  Status written = write_all(fd, bytes);
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR && written.ok()) {
    return Error::from_errno(errno);
  }
  return written;
}

}  // namespace

OutputSink OutputSink::directory(std::string output_dir) {
  return OutputSink(Directory{std::move(output_dir), ::getpid()});
}

OutputSink OutputSink::tar(std::string output_dir, uint64_t max_bytes) {
  return OutputSink(Form(std::in_place_type<TarBatchWriter>,
                         std::move(output_dir), max_bytes));
}

Status OutputSink::check(const DownloadItem& item) const {
  if (std::holds_alternative<TarBatchWriter>(form_)) {
    return check_tar_entry_name(item.name);
  }
  return check_plain_name(std::get<Directory>(form_).output_dir, item.name);
}

Result<std::string> OutputSink::write(DownloadItem item) {
  if (auto* writer = std::get_if<TarBatchWriter>(&form_)) {
    return writer->add(std::move(item));
  }
  return write_plain_file(std::get<Directory>(form_), item);
}

Result<std::string> OutputSink::write_plain_file(Directory& dir,
                                                 const DownloadItem& item) {
  if (Status s = check(item); !s.ok()) return std::move(s).error();
  std::string path = join_output_path(dir.output_dir, item.name);
  const size_t slash = path.rfind('/');
  // The hidden file goes to the final file's directory.
  const std::string prefix =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string partial;
  int fd = -1;
  for (bool made_parent = false;;) {
    partial = prefix + partial_name(dir.pid, dir.next_partial++);
    fd = create_new_file(partial);
    if (fd >= 0) break;
    // The name is taken, by a file of another run or a document: the next.
    if (errno == EEXIST) continue;
    // Most documents land in a directory that an earlier one made: make it
    // only when the first open fails, then try again (so every failure is
    // reported as before, directories first).
    if (made_parent) return Error::from_errno(errno);
    if (slash != std::string::npos) {
      if (Status s = create_dir_all(path.substr(0, slash)); !s.ok()) {
        return std::move(s).error();
      }
    }
    made_parent = true;
  }
  Status stored = write_and_close(fd, item.bytes.view());
  if (stored.ok() && ::rename(partial.c_str(), path.c_str()) != 0) {
    stored = Error::from_errno(errno);
  }
  if (!stored.ok()) {
    ::unlink(partial.c_str());
    return std::move(stored).error();
  }
  return path;
}

Status OutputSink::finish() {
  if (auto* writer = std::get_if<TarBatchWriter>(&form_)) {
    return writer->finish();
  }
  return {};
}

}  // namespace ad
