#include "output/output_sink.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

OutputSink OutputSink::directory(std::string output_dir, FileSystem& fs) {
  return OutputSink(Directory{&fs, std::move(output_dir), ::getpid()});
}

OutputSink OutputSink::tar(std::string output_dir, uint64_t max_bytes,
                           FileSystem& fs) {
  return OutputSink(Form(std::in_place_type<TarBatchWriter>,
                         std::move(output_dir), max_bytes, fs));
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
  FileSystem& fs = *dir.fs;
  std::string partial;
  std::unique_ptr<WritableFile> file;
  for (bool made_parent = false;;) {
    partial = prefix + partial_name(dir.pid, dir.next_partial++);
    Result<std::unique_ptr<WritableFile>> created = fs.create_new(partial);
    if (created.ok() && *created) {
      file = std::move(*created);
      break;
    }
    // The name is taken, by a file of another run or a document: the next.
    if (created.ok()) continue;
    // Most documents land in a directory that an earlier one made: make it
    // only when the first open fails, then try again (so every failure is
    // reported as before, directories first).
    if (made_parent) return std::move(created).error();
    if (slash != std::string::npos) {
      if (Status s = fs.create_dir_all(path.substr(0, slash)); !s.ok()) {
        return std::move(s).error();
      }
    }
    made_parent = true;
  }
  const std::string_view bytes[] = {item.bytes.view()};
  Status stored = file->write_at(bytes, 0);
  if (Status closed = file->close(); stored.ok()) stored = std::move(closed);
  if (stored.ok()) stored = fs.rename(partial, path);
  if (!stored.ok()) {
    static_cast<void>(fs.remove(partial));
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
