#include "output/plain_file_writer.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/debug_quote.h"
#include "base/text.h"
#include "output/item_name.h"

namespace ad {

namespace {

// A hidden file's name is at most ".partial-", a pid, "-", 8 hex digits,
// "-" and a counter.
constexpr size_t kMaxPartialNameSize = 9 + 10 + 1 + 8 + 1 + 20;

// Directories read or made this run that are remembered at once.
constexpr size_t kMaxEntered = 4096;

// The piece in which a streamed document is copied to another file
// system.
constexpr size_t kCopyPieceSize = size_t{1} << 20;

// `name` with empty and "." components dropped: two names that open the
// same file give the same key.
std::string same_file_key(std::string_view name) {
  std::string key;
  for (std::string_view part : split_path(name)) {
    if (part.empty() || part == ".") continue;
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

Error name_error(Error error, const std::string& path) {
  return std::move(error).with_context("writing " + debug_quote(path));
}

}  // namespace

Status check_plain_name(std::string_view output_dir, std::string_view name) {
  if (Status s = check_item_name(name); !s.ok()) return s;
  const std::string_view leaf = name.substr(name.rfind('/') + 1);
  if (is_reserved_name(leaf)) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the file name is reserved for the program's hidden files");
  }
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
  if (path_size - leaf.size() + std::max(leaf.size(), kMaxPartialNameSize) >=
      PATH_MAX) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the path is too long for the file system");
  }
  return {};
}

PlainFileWriter::PlainFileWriter(std::string output_dir, OutputOptions options,
                                 FileSystem& fs)
    : PlainFileWriter(
          std::make_shared<PartialFiles>(
              std::move(output_dir), std::move(options.run_token),
              RunForm::kPlainFiles, fs, std::move(options.own_files)),
          options.durable, fs) {}

PlainFileWriter::PlainFileWriter(std::shared_ptr<PartialFiles> partials,
                                 bool durable, FileSystem& fs)
    : fs_(&fs),
      output_dir_(partials->output_dir()),
      durable_(durable),
      partials_(std::move(partials)) {}

PlainFileWriter::~PlainFileWriter() { unstage(0); }

Result<FilingPaths> PlainFileWriter::stage(uint64_t filing,
                                           std::vector<DownloadItem> items) {
  // A streamed document that could not be written ends the run.
  for (const DownloadItem& item : items) {
    if (item.file && !item.file->failure().ok()) {
      return item.file->failure().error();
    }
  }
  std::set<std::string> names;
  for (const DownloadItem& item : items) {
    if (Status s = check_plain_name(output_dir_, item.name); !s.ok()) {
      return FilingPaths(std::move(s).error());
    }
    if (!names.insert(same_file_key(item.name)).second) {
      return FilingPaths(Error("refusing to write " + debug_quote(item.name) +
                               ": the filing has another document with "
                               "this name"));
    }
  }
  if (Status s = partials_->hold(); !s.ok()) return std::move(s).error();
  const size_t first = staged_.size();
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (DownloadItem& item : items) {
    std::string path = join_output_path(output_dir_, item.name);
    Result<Status> staged = stage_one(filing, item, path);
    // The item's bytes are on disk or not needed any more.
    item.bytes = Buffer();
    item.file.reset();
    if (!staged.ok() || !staged->ok()) unstage(first);
    if (!staged.ok()) return name_error(std::move(staged).error(), path);
    if (!staged->ok()) {
      return FilingPaths(name_error(std::move(*staged).error(), path));
    }
    paths.push_back(std::move(path));
  }
  return FilingPaths(std::move(paths));
}

Result<Status> PlainFileWriter::stage_one(uint64_t filing,
                                          const DownloadItem& item,
                                          const std::string& path) {
  auto sort = [](Error error) -> Result<Status> {
    if (is_name_error(error)) return Status(std::move(error));
    return error;
  };
  const std::string dir = parent_of(path);
  // A document of this group will put a file where this one needs a
  // directory: the rename would fail, or this directory hide it. As if the
  // file were there already.
  for (std::string d = dir; d.size() > output_dir_.size(); d = parent_of(d)) {
    if (staged_paths_.contains(d)) return Status(Error::from_errno(ENOTDIR));
  }
  if (Status s = enter(dir); !s.ok()) return sort(std::move(s).error());
  Result<bool> is_dir = fs_->is_directory(path);
  if (!is_dir.ok()) return sort(std::move(is_dir).error());
  if (*is_dir) return Status(Error::from_errno(EISDIR));

  if (item.file) {
    // Written already: it only has to be put in place.
    Result<std::string> moved = move_in(*item.file, dir);
    if (!moved.ok()) return sort(std::move(moved).error());
    staged_.push_back({filing, std::move(*moved), path});
    staged_paths_.insert(path);
    dirty_dirs_.insert(dir);
    return Status();
  }
  std::optional<PartialFiles::Created> made;
  for (bool remade = false; !made;) {
    Result<PartialFiles::Created> created = partials_->create(dir);
    if (created.ok()) {
      made = std::move(*created);
      continue;
    }
    // The directory went away since it was read: make it again, once.
    if (created.error().os_error() != ENOENT || remade) {
      return sort(std::move(created).error());
    }
    entered_.erase(dir);
    if (Status s = enter(dir); !s.ok()) return sort(std::move(s).error());
    remade = true;
  }
  const std::string_view bytes[] = {item.bytes.view()};
  Status written = made->file->write_at(bytes, 0);
  if (Status closed = made->file->close(); written.ok()) {
    written = std::move(closed);
  }
  if (!written.ok()) {
    made->file.reset();
    partials_->remove(made->path);
    return std::move(written).error();
  }
  staged_.push_back({filing, std::move(made->path), path});
  staged_paths_.insert(path);
  dirty_dirs_.insert(dir);
  return Status();
}

Result<std::string> PlainFileWriter::move_in(StreamedFile& file,
                                             const std::string& dir) {
  // A new hidden name beside the final one, which the file is renamed over:
  // the commit's rename then stays in one directory, and so on one file
  // system.
  Result<PartialFiles::Created> made = partials_->create(dir);
  if (!made.ok()) return std::move(made).error();
  const std::string from = file.path();
  Status moved = fs_->rename(from, made->path);
  if (moved.ok()) {
    made->file.reset();
    file.hand_over();
    partials_->forget(from);
    return std::move(made->path);
  }
  // On another file system (or mount): copied over. The streamed file goes
  // with its holder.
  if (moved.error().os_error() == EXDEV) {
    moved = copy(from, *made->file);
    if (Status closed = made->file->close(); moved.ok()) {
      moved = std::move(closed);
    }
  } else {
    moved = std::move(moved).error().with_context(
        "renaming " + debug_quote(from) + " to " + debug_quote(made->path));
  }
  made->file.reset();
  if (!moved.ok()) {
    partials_->remove(made->path);
    return std::move(moved).error();
  }
  return std::move(made->path);
}

Status PlainFileWriter::copy(const std::string& from, WritableFile& to) {
  auto reading = [&from](Error error) {
    return std::move(error).with_context("reading " + debug_quote(from));
  };
  Result<std::unique_ptr<ReadableFile>> source = fs_->open_to_read(from);
  if (!source.ok()) return reading(std::move(source).error());
  std::string piece(kCopyPieceSize, '\0');
  for (uint64_t at = 0;;) {
    Result<size_t> n = (*source)->read_at(piece, at);
    if (!n.ok()) return reading(std::move(n).error());
    if (*n == 0) return {};
    const std::string_view pieces[] = {std::string_view(piece).substr(0, *n)};
    if (Status s = to.write_at(pieces, at); !s.ok()) return s;
    at += *n;
  }
}

Status PlainFileWriter::enter(const std::string& dir) {
  if (entered_.contains(dir)) return {};
  if (entered_.size() >= kMaxEntered) entered_.clear();
  std::vector<std::string> made;
  Result<std::unique_ptr<Directory>> opened = fs_->open_directory(dir);
  if (!opened.ok() && opened.error().os_error() == ENOENT) {
    auto created = fs_->create_dirs(dir);
    if (!created.ok()) return std::move(created).error();
    made = std::move(*created);
    opened = fs_->open_directory(dir);
  }
  if (!opened.ok()) return std::move(opened).error();
  if (made.empty()) {
    // Read once: what runs that are gone left here goes, and a live run
    // that may not share it keeps this run out.
    if (auto entries = (*opened)->list(); entries.ok()) {
      if (Status s = partials_->enter(dir, *entries); !s.ok()) {
        return std::move(s).error();
      }
    }
  }
  // A new directory's name lives in its parent.
  for (const std::string& d : made) {
    dirty_dirs_.insert(parent_of(d));
    entered_.insert(d);
  }
  entered_.insert(dir);
  const dev_t device = (*opened)->device();
  if (!devices_.contains(device)) devices_[device] = std::move(*opened);
  return {};
}

void PlainFileWriter::unstage(size_t from) {
  for (size_t i = from; i < staged_.size(); ++i) {
    partials_->remove(staged_[i].hidden);
    staged_paths_.erase(staged_paths_.find(staged_[i].path));
  }
  staged_.resize(from);
}

Result<std::vector<FilingFailure>> PlainFileWriter::commit() {
  std::vector<FilingFailure> failures;
  if (staged_.empty() && dirty_dirs_.empty()) return failures;
  if (durable_) {
    if (Status s = sync_data(); !s.ok()) return std::move(s).error();
  }
  size_t done = 0;
  for (; done < staged_.size(); ++done) {
    Staged& s = staged_[done];
    if (!failures.empty() && failures.back().filing == s.filing) {
      partials_->remove(s.hidden);
      continue;
    }
    Status renamed = fs_->rename(s.hidden, s.path);
    if (renamed.ok()) {
      partials_->forget(s.hidden);
      continue;
    }
    if (!is_name_error(renamed.error())) {
      Error error = std::move(renamed).error().with_context(
          "renaming " + debug_quote(s.hidden) + " to " + debug_quote(s.path));
      unstage(done);
      staged_.clear();
      staged_paths_.clear();
      return error;
    }
    partials_->remove(s.hidden);
    failures.push_back(
        {s.filing, name_error(std::move(renamed).error(), s.path)});
  }
  staged_.clear();
  staged_paths_.clear();
  if (durable_) {
    if (Status s = sync_names(); !s.ok()) return std::move(s).error();
  }
  dirty_dirs_.clear();
  return failures;
}
Status PlainFileWriter::sync_data() {
  for (auto& [device, dir] : devices_) {
    Status synced = dir->sync_file_system();
    if (synced.ok()) continue;
    // syncfs does not say whose bytes failed: ask each document's file.
    for (const Staged& s : staged_) {
      if (Status one = fs_->sync_file(s.hidden); !one.ok()) {
        return std::move(one).error().with_context("syncing " +
                                                   debug_quote(s.path));
      }
    }
    return std::move(synced).error().with_context(
        "syncing the file system of " + debug_quote(output_dir_));
  }
  return {};
}

Status PlainFileWriter::sync_names() {
  for (const std::string& dir : dirty_dirs_) {
    auto opened = fs_->open_directory(dir);
    Status synced = opened.ok() ? (*opened)->sync() : std::move(opened).error();
    if (!synced.ok()) {
      return std::move(synced).error().with_context(
          "syncing " + debug_quote(dir.empty() ? "." : dir));
    }
  }
  return {};
}

}  // namespace ad
