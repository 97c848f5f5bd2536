#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "output/file_system.h"

namespace ad::testing {

/// The kinds of call that FakeFileSystem counts and can make fail.
enum class FileOp {
  kCreate,  // create_new
  kWrite,
  kTruncate,
  kClose,
  kRename,
  kRemove,
  kCreateDirs,
  kSync,     // every sync: of a file, a directory or a file system
  kOpenDir,  // open_directory
  kLock,     // create_lock and try_lock
};

/// One call as a fault picks it: what it does, and where.
struct FileCall {
  FileOp op;
  /// The file (under the name it has now), directory or lock file it acts
  /// on; a rename's source.
  std::string path;
  /// A rename's target.
  std::string to;
  /// A write's bytes; for the sync of a file, the file's bytes, which it
  /// makes durable.
  std::string data;
  /// Where a write begins in its file.
  uint64_t offset = 0;
  /// For kSync: what it makes durable.
  enum class Sync { kFile, kDirectory, kFileSystem } sync = Sync::kFile;
};

/// A file system in memory for the output forms' tests: files are bytes
/// under their path, directories a set of paths; a path's parent is what
/// comes before its last "/" ("" is the working directory, which exists).
/// Calls fail as the system's would where tests look (a missing parent
/// directory, a directory in a file's place), with the OS error's message.
///
/// It also models what a power cut would leave, by the POSIX rule: beside
/// each file's bytes it keeps the bytes its last sync made durable, and
/// beside the names the names that a sync of their directory (or of the
/// file system) made durable. after_power_cut() is the tree such a cut
/// leaves at this moment; what exists when the fake is made, and what
/// put_file adds, counts as durable.
///
/// A call can be made to fail, picked by what it does (fail_when), or by
/// its number among the calls of its kind, counted from 1 over the fake's
/// life; a write can be cut short. Open files share their bytes with the
/// path they were opened under, and follow it through a rename.
/// Not synchronised: one thread.
class FakeFileSystem final : public FileSystem {
 public:
  /// The directories in `dirs` exist from the start, with their ancestors.
  explicit FakeFileSystem(const std::vector<std::string>& dirs = {});
  ~FakeFileSystem() override;

  /// The first call for which `pick` holds fails with OS error `err` and
  /// changes nothing; a pick that no call met by the fake's end fails the
  /// test, so a fault never misses its call silently.
  void fail_when(std::function<bool(const FileCall&)> pick, int err);
  /// The first write for which `pick` holds stores its first `keep` bytes,
  /// then fails with `err`; checked as fail_when.
  void cut_write_when(std::function<bool(const FileCall&)> pick, uint64_t keep,
                      int err);
  /// The `n`-th call of `op` fails with OS error `err` and changes nothing.
  void fail(FileOp op, uint64_t n, int err);
  /// The `n`-th write stores its first `keep` bytes, then fails with `err`.
  void cut_write(uint64_t n, uint64_t keep, int err);
  /// Called after every call that changed something or made it durable:
  /// a point where the power may be cut.
  void on_change(std::function<void()> observer) {
    observer_ = std::move(observer);
  }

  /// Puts a durable file at `path` with `bytes`, as an earlier run would
  /// have left it (no directory is checked or made, no call is counted).
  void put_file(const std::string& path, std::string bytes);
  /// Puts a lock file at `path` that some live process holds.
  void put_held_lock(const std::string& path);
  /// The same, holding `note` (a run's form: "plain" or "tar").
  void put_held_lock(const std::string& path, std::string note);
  /// Puts the directory `dir` (and what lies under it) on file system
  /// `device`; all are on device 1 unless put elsewhere. A rename from one
  /// file system to another fails with EXDEV.
  void put_device(const std::string& dir, dev_t device);

  /// Every file and its bytes, now.
  std::map<std::string, std::string> files() const;
  /// Every file and its bytes as a power cut now would leave them.
  std::map<std::string, std::string> after_power_cut() const;
  /// Whether the bytes of the file at `path` are all durable.
  bool synced(const std::string& path) const;
  /// The durable bytes of the file now at `path` (its name may not be).
  std::string durable_bytes(const std::string& path) const;
  /// The bytes of the file at `path`; fails the test when there is none.
  std::string bytes(const std::string& path) const;
  bool is_dir(const std::string& path) const { return dirs_.contains(path); }
  /// Calls of `op` so far.
  uint64_t calls(FileOp op) const;
  /// Files (and directories, and locks) opened and not yet closed.
  int open_files() const { return open_files_; }
  /// The bytes of the file at `path` after each change to them (creation
  /// and truncation included), oldest first: what a crash of the process
  /// at any point would have left.
  std::vector<std::string> history(const std::string& path) const;

  Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Result<std::vector<std::string>> create_dirs(
      const std::string& path) override;
  Result<bool> is_directory(const std::string& path) override;
  Result<std::unique_ptr<Directory>> open_directory(
      const std::string& path) override;
  Status sync_file(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> create_lock(
      const std::string& path) override;
  Result<TryLock> try_lock(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> open_to_read(
      const std::string& path) override;
  /// `path` itself: the fake knows no links, and "" is its root.
  Result<std::string> real_path(const std::string& path) override;
  Result<LockHolder> peek_lock(const std::string& path) override;

 private:
  class File;
  class Dir;
  class Lock;
  class Reader;
  struct Inode {
    std::string bytes;
    std::string durable;
    bool held = false;  // a lock file some process holds
  };
  using Node = std::shared_ptr<Inode>;

  struct Cut {
    uint64_t keep;
    int err;
  };
  // Counts `call`; the error it is to fail with, if any. A write's cut goes
  // to `cut` instead.
  Status count(const FileCall& call, std::optional<Cut>* cut = nullptr);
  // The name under which `node` is now, or "".
  std::string path_of(const Node& node) const;
  // The error of making a name at `path` for lack of its directory.
  Status check_parent(const std::string& path) const;
  // Records the current bytes of `node` under the path that holds it.
  void changed(const Node& node);
  // Makes the entries of directory `dir` durable.
  void sync_entries(const std::string& dir);
  // The file system that `path` is on.
  dev_t device_of(const std::string& path) const;
  void notify() const {
    if (observer_) observer_();
  }

  std::map<std::string, Node> files_;
  std::set<std::string> dirs_;
  // What a power cut leaves of the names.
  std::map<std::string, Node> durable_files_;
  std::set<std::string> durable_dirs_;
  std::map<FileOp, uint64_t> calls_;
  std::map<std::pair<FileOp, uint64_t>, int> faults_;
  std::map<uint64_t, Cut> cuts_;
  struct Pick {
    std::function<bool(const FileCall&)> matches;
    int err;
    std::optional<uint64_t> keep;  // a cut write
    bool hit = false;
  };
  std::vector<Pick> picks_;
  int open_files_ = 0;
  std::map<std::string, dev_t> devices_;
  std::vector<std::pair<std::string, std::string>> history_;
  std::function<void()> observer_;
};

/// `files` without hidden ones (a name component that starts with "."):
/// the run's lock file and hidden files, which a power cut may leave.
std::map<std::string, std::string> visible(
    std::map<std::string, std::string> files);

}  // namespace ad::testing
