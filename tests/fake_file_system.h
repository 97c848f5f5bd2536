#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "output/file_system.h"

namespace ad::testing {

/// The kinds of call that FakeFileSystem counts and can make fail.
enum class FileOp {
  kCreate,  // create_new and create_or_truncate
  kWrite,
  kTruncate,
  kClose,
  kRename,
  kRemove,
  kCreateDirs,
};

/// A file system in memory for the output forms' tests: files are bytes
/// under their path, directories a set of paths; a path's parent is what
/// comes before its last "/" ("" is the working directory, which exists).
/// Calls fail as the system's would where tests look (a missing parent
/// directory, a directory in a file's place), with the OS error's message.
///
/// Any call of a kind can be made to fail, counted from 1 over the fake's
/// life, and a write can be cut short. Open files share their bytes with
/// the path they were opened under, and follow it through a rename.
/// Not synchronised: one thread.
class FakeFileSystem final : public FileSystem {
 public:
  /// The directories in `dirs` exist from the start, with their ancestors.
  explicit FakeFileSystem(const std::vector<std::string>& dirs = {});

  /// The `n`-th call of `op` fails with OS error `err` and changes nothing.
  void fail(FileOp op, uint64_t n, int err);
  /// The `n`-th write stores its first `keep` bytes, then fails with `err`.
  void cut_write(uint64_t n, uint64_t keep, int err);

  /// Puts a file at `path` with `bytes`, as an earlier run would have left
  /// it (no directory is checked or made, no call is counted).
  void put_file(const std::string& path, std::string bytes);

  /// Every file and its bytes.
  std::map<std::string, std::string> files() const;
  /// The bytes of the file at `path`; fails the test when there is none.
  std::string bytes(const std::string& path) const;
  bool is_dir(const std::string& path) const { return dirs_.contains(path); }
  /// Calls of `op` so far.
  uint64_t calls(FileOp op) const;
  /// Files opened and not yet closed (discarding one closes it).
  int open_files() const { return open_files_; }
  /// The bytes of the file at `path` after each change to them (creation
  /// and truncation included), oldest first: what a crash at any point
  /// would have left.
  std::vector<std::string> history(const std::string& path) const;

  Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> create_or_truncate(
      const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status create_dir_all(const std::string& path) override;

 private:
  class File;
  using Bytes = std::shared_ptr<std::string>;

  // Counts a call of `op`; the error it is to fail with, if any.
  Status count(FileOp op);
  // The error of opening a file at `path` for lack of its directory.
  Status check_parent(const std::string& path) const;
  Result<std::unique_ptr<WritableFile>> open(const std::string& path,
                                             bool exclusive);
  // Records the current bytes of `data` under the path that holds them.
  void changed(const Bytes& data);

  struct Cut {
    uint64_t keep;
    int err;
  };
  std::map<std::string, Bytes> files_;
  std::set<std::string> dirs_;
  std::map<FileOp, uint64_t> calls_;
  std::map<std::pair<FileOp, uint64_t>, int> faults_;
  std::map<uint64_t, Cut> cuts_;
  int open_files_ = 0;
  std::vector<std::pair<std::string, std::string>> history_;
};

}  // namespace ad::testing
