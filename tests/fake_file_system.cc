/*
 * Keeps a file system in memory as paths mapped to shared inodes, with a second set of names and
 * bytes for what a power cut would leave. Calls that a fault can pick go through count(), which
 * numbers them and returns the fault. Changes that tests may want to interrupt end in notify(),
 * which runs the observer. Handles share the inode and refer to the fake, so the fake must outlive
 * them.
 */
#include "fake_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace ad::testing {

namespace {

FileCall call_of(FileOp op, std::string path) {
  FileCall call;
  call.op = op;
  call.path = std::move(path);
  return call;
}

// Each step shortens the path until it is "": "a/b/c" gives "a/b", then "a", then "". The loops
// that climb to the root rely on this to end.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

// Holds the inode and not a path, so writes after a rename reach the same bytes and faults see the
// new name. A null node_ marks a closed file.
class FakeFileSystem::File final : public WritableFile {
 public:
  File(FakeFileSystem& fs, Node node) : fs_(fs), node_(std::move(node)) {
    ++fs_.open_files_;
  }
  ~File() override { release(); }

  Status write_at(std::span<const std::string_view> pieces,
                  uint64_t offset) override {
    EXPECT_TRUE(node_) << "write after close";
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    const uint64_t n = joined.size();
    std::optional<Cut> cut;
    if (n > 0) {
      // Like write(2), a write of nothing is no call.
      FileCall call = call_of(FileOp::kWrite, fs_.path_of(node_));
      call.data = joined;
      call.offset = offset;
      if (Status s = fs_.count(call, &cut); !s.ok()) return s;
    }
    // Keeping more than was written must not pad the data, hence the minimum. With keep 3, "hello"
    // stores "hel".
    if (cut) joined.resize(std::min<uint64_t>(joined.size(), cut->keep));
    std::string& bytes = node_->bytes;
    // The gap left by a write past the end is filled with zeros: 3 bytes at offset 4 of a 2-byte
    // file make 7 bytes, with 2 and 3 zero. Growing comes first because replace() throws when the
    // offset is beyond the end.
    if (bytes.size() < offset + joined.size()) {
      bytes.resize(offset + joined.size(), '\0');
    }
    bytes.replace(offset, joined.size(), joined);
    // n is the length before the cut, so even a write cut to nothing is recorded and announced.
    if (n > 0) {
      fs_.changed(node_);
      fs_.notify();
    }
    // The error comes after the kept bytes are stored, whereas a fault returned by count() leaves
    // the file untouched.
    if (cut) return Error::from_errno(cut->err);
    return {};
  }

  Status truncate(uint64_t size) override {
    EXPECT_TRUE(node_) << "truncate after close";
    if (Status s = fs_.count(call_of(FileOp::kTruncate, fs_.path_of(node_)));
        !s.ok()) {
      return s;
    }
    node_->bytes.resize(size, '\0');
    fs_.changed(node_);
    fs_.notify();
    return {};
  }

  Status sync() override {
    EXPECT_TRUE(node_) << "sync after close";
    FileCall call = call_of(FileOp::kSync, fs_.path_of(node_));
    call.data = node_->bytes;
    if (Status s = fs_.count(call); !s.ok()) return s;
    // Only the bytes become durable here. A new file's name still needs a sync of its directory
    // before after_power_cut() shows it.
    node_->durable = node_->bytes;
    fs_.notify();
    return {};
  }

  Status close() override {
    EXPECT_TRUE(node_) << "close after close";
    // The name has to be looked up before release() drops the inode. Releasing before count()
    // means that a close made to fail still gives up the handle.
    const std::string path = node_ ? fs_.path_of(node_) : "";
    release();
    return fs_.count(call_of(FileOp::kClose, path));
  }

 private:
  // Does nothing the second time, so an explicit close() followed by the destructor lowers the
  // open count once.
  void release() {
    if (node_) --fs_.open_files_;
    node_.reset();
  }

  FakeFileSystem& fs_;
  Node node_;
};

class FakeFileSystem::Dir final : public Directory {
 public:
  Dir(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    ++fs_.open_files_;
  }
  ~Dir() override { --fs_.open_files_; }

  Result<std::vector<Entry>> list() override {
    std::vector<Entry> entries;
    // Finds direct children only and strips the directory's prefix: for "out", "out/a" becomes "a"
    // and "out/b/c" is left out. The root has no prefix to strip.
    for (const auto& [path, node] : fs_.files_) {
      if (parent_of(path) == path_) {
        entries.push_back(
            {path.substr(path_.empty() ? 0 : path_.size() + 1), true});
      }
    }
    for (const std::string& dir : fs_.dirs_) {
      // The root is its own parent under parent_of(), so without the first test it would list
      // itself.
      if (!dir.empty() && parent_of(dir) == path_) {
        entries.push_back(
            {dir.substr(path_.empty() ? 0 : path_.size() + 1), false});
      }
    }
    return entries;
  }

  dev_t device() const override { return fs_.device_of(path_); }

  Status sync() override {
    FileCall call = call_of(FileOp::kSync, path_);
    call.sync = FileCall::Sync::kDirectory;
    if (Status s = fs_.count(call); !s.ok()) return s;
    // Commits names, not contents: a file whose bytes were never synced comes back empty after a
    // power cut.
    fs_.sync_entries(path_);
    fs_.notify();
    return {};
  }

  Status sync_file_system() override {
    FileCall call = call_of(FileOp::kSync, path_);
    call.sync = FileCall::Sync::kFileSystem;
    if (Status s = fs_.count(call); !s.ok()) return s;
    // Copying the maps below copies pointers to the same inodes, so the bytes must be made durable
    // here, inode by inode.
    for (auto& [path, node] : fs_.files_) node->durable = node->bytes;
    fs_.durable_files_ = fs_.files_;
    fs_.durable_dirs_ = fs_.dirs_;
    fs_.notify();
    return {};
  }

 private:
  FakeFileSystem& fs_;
  std::string path_;
};

// Marks the inode as held for as long as this object lives, which is what try_lock() and
// peek_lock() look at. Destroying it clears the mark but leaves the lock file in place.
class FakeFileSystem::Lock final : public FileLock {
 public:
  Lock(FakeFileSystem& fs, std::string path, Node node)
      : fs_(fs), path_(std::move(path)), node_(std::move(node)) {
    node_->held = true;
    ++fs_.open_files_;
  }
  ~Lock() override {
    node_->held = false;
    --fs_.open_files_;
  }

  // Counts as a kRemove call, so a fault can pick it. The held mark stays on the inode until this
  // object is destroyed.
  Status remove_and_release() override { return fs_.remove(path_); }

  Status write_note(std::string_view note) override {
    // Not counted, recorded in the history or announced to the observer.
    node_->bytes = std::string(note);
    return {};
  }

 private:
  FakeFileSystem& fs_;
  std::string path_;
  Node node_;
};

class FakeFileSystem::Reader final : public ReadableFile {
 public:
  Reader(FakeFileSystem& fs, Node node) : fs_(fs), node_(std::move(node)) {
    ++fs_.open_files_;
  }
  ~Reader() override { --fs_.open_files_; }

  Result<size_t> read_at(std::span<char> into, uint64_t offset) override {
    const std::string& bytes = node_->bytes;
    // Zero bytes means end of file. Returning here also keeps the subtraction below from wrapping
    // around.
    if (offset >= bytes.size()) return size_t{0};
    const size_t n = std::min<size_t>(into.size(), bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, into.data());
    return n;
  }

 private:
  FakeFileSystem& fs_;
  Node node_;
};

FakeFileSystem::FakeFileSystem(const std::vector<std::string>& dirs) {
  dirs_.insert("");
  for (const std::string& dir : dirs) {
    // Adding the ancestors keeps the rule that a directory's parents are in dirs_ too, which
    // check_parent() relies on.
    for (std::string d = dir; !d.empty(); d = parent_of(d)) dirs_.insert(d);
  }
  durable_dirs_ = dirs_;
}

FakeFileSystem::~FakeFileSystem() {
  // Covers only faults set by predicate; those set by number through fail() and cut_write() are
  // not checked.
  for (const Pick& pick : picks_) {
    EXPECT_TRUE(pick.hit) << "a fault picked no call";
  }
}

void FakeFileSystem::fail_when(std::function<bool(const FileCall&)> pick,
                               int err) {
  picks_.push_back({std::move(pick), err, std::nullopt});
}

void FakeFileSystem::cut_write_when(std::function<bool(const FileCall&)> pick,
                                    uint64_t keep, int err) {
  picks_.push_back({std::move(pick), err, keep});
}

void FakeFileSystem::fail(FileOp op, uint64_t n, int err) {
  faults_[{op, n}] = err;
}

void FakeFileSystem::cut_write(uint64_t n, uint64_t keep, int err) {
  cuts_[n] = {keep, err};
}

void FakeFileSystem::put_file(const std::string& path, std::string bytes) {
  auto node = std::make_shared<Inode>();
  node->bytes = node->durable = std::move(bytes);
  // Both maps share one inode, so a later write changes bytes and leaves durable alone until a
  // sync.
  files_[path] = node;
  durable_files_[path] = node;
}

void FakeFileSystem::put_held_lock(const std::string& path) {
  put_held_lock(path, "");
}

void FakeFileSystem::put_held_lock(const std::string& path, std::string note) {
  put_file(path, std::move(note));
  // No Lock object stands behind this mark, so nothing clears it: try_lock() finds the file held
  // for as long as it is there.
  files_[path]->held = true;
}

void FakeFileSystem::put_device(const std::string& dir, dev_t device) {
  devices_[dir] = device;
}

// The nearest entry wins. With "out" on device 2, "out/x/y" tries itself, then "out/x", then "out"
// and gives 2. The root is looked up too before the default of 1 applies.
dev_t FakeFileSystem::device_of(const std::string& path) const {
  for (std::string d = path;; d = parent_of(d)) {
    if (auto it = devices_.find(d); it != devices_.end()) return it->second;
    if (d.empty()) return 1;
  }
}

std::map<std::string, std::string> FakeFileSystem::files() const {
  std::map<std::string, std::string> out;
  for (const auto& [path, node] : files_) out[path] = node->bytes;
  return out;
}

std::map<std::string, std::string> FakeFileSystem::after_power_cut() const {
  std::map<std::string, std::string> out;
  // These are the names as of the last directory syncs, so a file renamed since then still appears
  // under its old name.
  for (const auto& [path, node] : durable_files_) {
    // A name survives only where its directories' names do.
    bool reachable = true;
    for (std::string d = parent_of(path); !d.empty(); d = parent_of(d)) {
      reachable = reachable && durable_dirs_.contains(d);
    }
    if (reachable) out[path] = node->durable;
  }
  return out;
}

bool FakeFileSystem::synced(const std::string& path) const {
  auto it = files_.find(path);
  // A new file that is still empty counts as synced, since both strings are empty, even if its
  // name is not durable.
  return it != files_.end() && it->second->bytes == it->second->durable;
}

std::string FakeFileSystem::durable_bytes(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? "" : it->second->durable;
}

std::string FakeFileSystem::bytes(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) {
    ADD_FAILURE() << "no file " << path;
    return "";
  }
  return it->second->bytes;
}

uint64_t FakeFileSystem::calls(FileOp op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakeFileSystem::history(
    const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& [p, bytes] : history_) {
    if (p == path) out.push_back(bytes);
  }
  return out;
}

Status FakeFileSystem::count(const FileCall& call, std::optional<Cut>* cut) {
  // The number goes up before any fault is looked up, so failed calls count too: after fail(op, 1,
  // err), a retry is call 2 and gets past that fault.
  const uint64_t n = ++calls_[call.op];
  if (auto it = faults_.find({call.op, n}); it != faults_.end()) {
    return Error::from_errno(it->second);
  }
  if (call.op == FileOp::kWrite) {
    // Writing through cut relies on write_at(), the one source of kWrite calls, passing it; the
    // other callers leave it null.
    if (auto it = cuts_.find(n); it != cuts_.end()) *cut = it->second;
  }
  for (Pick& pick : picks_) {
    // A pick is used up by its first match, and one that cuts is tried only on writes. The search
    // ends at that match, so a later pick that would also match waits for another call. A fault by
    // number returns before this loop and uses up no pick.
    if (pick.hit || (pick.keep && call.op != FileOp::kWrite) ||
        !pick.matches(call)) {
      continue;
    }
    pick.hit = true;
    if (!pick.keep) return Error::from_errno(pick.err);
    *cut = Cut{*pick.keep, pick.err};
    break;
  }
  return {};
}

// Compares inodes by identity. No inode has two names in files_, so the first match is the only
// one; a removed file that is still open gives "".
std::string FakeFileSystem::path_of(const Node& node) const {
  for (const auto& [path, n] : files_) {
    if (n == node) return path;
  }
  return "";
}

Status FakeFileSystem::check_parent(const std::string& path) const {
  const std::string parent = parent_of(path);
  if (dirs_.contains(parent)) return {};
  // A file in the way of any ancestor, else a missing one.
  for (std::string d = parent; !d.empty(); d = parent_of(d)) {
    // With a file "f", making "f/x/y" finds no "f/x", climbs to "f" and gives ENOTDIR. With
    // nothing in the way it gives ENOENT.
    if (files_.contains(d)) return Error::from_errno(ENOTDIR);
  }
  return Error::from_errno(ENOENT);
}

void FakeFileSystem::changed(const Node& node) {
  for (const auto& [path, n] : files_) {
    if (n == node) history_.emplace_back(path, n->bytes);
  }
}

void FakeFileSystem::sync_entries(const std::string& dir) {
  auto in_dir = [&](const std::string& path) {
    return !path.empty() && parent_of(path) == dir;
  };
  // Old entries go first so that removals and renames become durable as well: after "tmp" is
  // renamed to "a", a sync drops "tmp" and adds "a". Entries in deeper directories are left as
  // they were.
  std::erase_if(durable_files_, [&](const auto& e) { return in_dir(e.first); });
  std::erase_if(durable_dirs_, in_dir);
  for (const auto& [path, node] : files_) {
    if (in_dir(path)) durable_files_[path] = node;
  }
  for (const std::string& d : dirs_) {
    if (in_dir(d)) durable_dirs_.insert(d);
  }
}

Result<std::unique_ptr<WritableFile>> FakeFileSystem::create_new(
    const std::string& path) {
  if (Status s = count(call_of(FileOp::kCreate, path)); !s.ok()) {
    return std::move(s).error();
  }
  if (Status s = check_parent(path); !s.ok()) return std::move(s).error();
  // A taken name is not an error but a null pointer in a successful Result, so callers must check
  // both.
  if (files_.contains(path) || dirs_.contains(path)) {
    return std::unique_ptr<WritableFile>();
  }
  Node& node = files_[path];
  node = std::make_shared<Inode>();
  changed(node);
  notify();
  return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, node));
}

Status FakeFileSystem::rename(const std::string& from, const std::string& to) {
  FileCall call = call_of(FileOp::kRename, from);
  call.to = to;
  if (Status s = count(call); !s.ok()) return s;
  // Only files are searched, so renaming a directory gives ENOENT.
  auto it = files_.find(from);
  if (it == files_.end()) return Error::from_errno(ENOENT);
  if (dirs_.contains(to)) return Error::from_errno(EISDIR);
  if (Status s = check_parent(to); !s.ok()) return s;
  if (device_of(parent_of(from)) != device_of(parent_of(to))) {
    return Error::from_errno(EXDEV);
  }
  // The pointer is copied out because erase() destroys the map entry that holds it. An existing
  // target is replaced, though handles open on it keep its old inode.
  Node node = it->second;
  files_.erase(it);
  files_[to] = std::move(node);
  notify();
  return {};
}

Status FakeFileSystem::remove(const std::string& path) {
  if (Status s = count(call_of(FileOp::kRemove, path)); !s.ok()) {
    return s;
  }
  if (dirs_.contains(path)) return Error::from_errno(EISDIR);
  // Removes only the name; open handles keep the inode and its bytes alive.
  if (files_.erase(path) == 0) return Error::from_errno(ENOENT);
  notify();
  return {};
}

Result<std::vector<std::string>> FakeFileSystem::create_dirs(
    const std::string& path) {
  if (Status s = count(call_of(FileOp::kCreateDirs, path)); !s.ok()) {
    return std::move(s).error();
  }
  std::vector<std::string> missing;
  // Climbs to the nearest existing directory and always stops, as "" is in dirs_. With "a"
  // present, "a/b/c" collects "a/b/c" and "a/b", reversed below so that parents come first in the
  // result.
  for (std::string d = path; !dirs_.contains(d); d = parent_of(d)) {
    if (files_.contains(d)) {
      // EEXIST means the file sits at the path itself, ENOTDIR that it sits at an ancestor.
      return Error::from_errno(d == path ? EEXIST : ENOTDIR);
    }
    missing.push_back(d);
  }
  std::reverse(missing.begin(), missing.end());
  dirs_.insert(missing.begin(), missing.end());
  if (!missing.empty()) notify();
  return missing;
}

Result<bool> FakeFileSystem::is_directory(const std::string& path) {
  // A missing parent just means the answer is false; only a file in an ancestor's place is an
  // error.
  if (Status s = check_parent(path); !s.ok() && s.error().os_error() == ENOTDIR)
    return std::move(s).error();
  return dirs_.contains(path);
}

Result<std::unique_ptr<Directory>> FakeFileSystem::open_directory(
    const std::string& path) {
  if (Status s = count(call_of(FileOp::kOpenDir, path)); !s.ok()) {
    return std::move(s).error();
  }
  if (files_.contains(path)) return Error::from_errno(ENOTDIR);
  if (!dirs_.contains(path)) {
    if (Status s = check_parent(path); !s.ok()) return std::move(s).error();
    return Error::from_errno(ENOENT);
  }
  return std::unique_ptr<Directory>(std::make_unique<Dir>(*this, path));
}

Status FakeFileSystem::sync_file(const std::string& path) {
  auto it = files_.find(path);
  FileCall call = call_of(FileOp::kSync, path);
  // The bytes go into the call before it is counted, so that a fault can pick a sync by content. A
  // missing file is still counted, then gives ENOENT.
  if (it != files_.end()) call.data = it->second->bytes;
  if (Status s = count(call); !s.ok()) return s;
  if (it == files_.end()) return Error::from_errno(ENOENT);
  it->second->durable = it->second->bytes;
  notify();
  return {};
}

Result<std::unique_ptr<FileLock>> FakeFileSystem::create_lock(
    const std::string& path) {
  if (Status s = count(call_of(FileOp::kLock, path)); !s.ok()) {
    return std::move(s).error();
  }
  if (Status s = check_parent(path); !s.ok()) return std::move(s).error();
  if (files_.contains(path) || dirs_.contains(path)) {
    return std::unique_ptr<FileLock>();
  }
  Node& node = files_[path];
  node = std::make_shared<Inode>();
  notify();
  return std::unique_ptr<FileLock>(std::make_unique<Lock>(*this, path, node));
}

Result<FileSystem::TryLock> FakeFileSystem::try_lock(const std::string& path) {
  if (Status s = count(call_of(FileOp::kLock, path)); !s.ok()) {
    return std::move(s).error();
  }
  auto it = files_.find(path);
  // The outcomes differ by value: no file sets the flag to true, a held lock gives a default
  // TryLock, and a free one comes with a Lock that marks it held.
  if (it == files_.end()) return TryLock{nullptr, true};
  if (it->second->held) return TryLock{};
  return TryLock{std::make_unique<Lock>(*this, path, it->second), false};
}

Result<std::unique_ptr<ReadableFile>> FakeFileSystem::open_to_read(
    const std::string& path) {
  if (dirs_.contains(path)) return Error::from_errno(EISDIR);
  auto it = files_.find(path);
  if (it == files_.end()) return Error::from_errno(ENOENT);
  return std::unique_ptr<ReadableFile>(
      std::make_unique<Reader>(*this, it->second));
}

Result<std::string> FakeFileSystem::real_path(const std::string& path) {
  if (!dirs_.contains(path)) return Error::from_errno(ENOENT);
  return path;
}

Result<FileSystem::LockHolder> FakeFileSystem::peek_lock(
    const std::string& path) {
  auto it = files_.find(path);
  // Takes no lock and is not counted; a lock file that nobody holds looks the same as a missing
  // one.
  if (it == files_.end() || !it->second->held) return LockHolder{};
  return LockHolder{true, it->second->bytes};
}

// Works on its own copy of the map. A hidden directory hides what is below it: "out/.tmp/a" goes,
// while "out/a.txt" stays.
std::map<std::string, std::string> visible(
    std::map<std::string, std::string> files) {
  std::erase_if(files, [](const auto& file) {
    return file.first.starts_with('.') ||
           file.first.find("/.") != std::string::npos;
  });
  return files;
}

}  // namespace ad::testing
