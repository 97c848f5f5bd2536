#pragma once

// The file operations that the output forms make, behind one interface so
// that tests can run them in memory, make any of them fail, and model what a
// power cut would leave.
//
// Durability follows the POSIX rule: a file's bytes survive a power cut
// only once synced (WritableFile::sync, FileSystem::sync_file, or
// Directory::sync_file_system for everything on its file system), and a
// name (a created file, a rename, a new directory) only once the directory
// that holds it is synced (Directory::sync, or sync_file_system).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ad {

/// A file open for writing. Discarding it closes it, ignoring any error.
/// Not synchronised: one thread at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  /// Writes `pieces` one after the other from file offset `offset`. Fails
  /// with the OS error of the write that failed; what came before it stays
  /// written. Blocking.
  virtual Status write_at(std::span<const std::string_view> pieces,
                          uint64_t offset) = 0;

  /// Cuts the file to `size` bytes, or extends it with a hole (zeros).
  /// Fails with the OS error. Blocking.
  virtual Status truncate(uint64_t size) = 0;

  /// Makes the file's bytes and size durable (fdatasync). Fails with the OS
  /// error, a write-back error of earlier writes included. Blocking.
  virtual Status sync() = 0;

  /// Closes the file; later calls are not allowed. Fails with the OS error
  /// of close (the file is closed either way). Blocking.
  virtual Status close() = 0;
};

/// A directory held open, so that syncs report every write-back error on
/// its file system from the moment it was opened. Not synchronised: one
/// thread at a time.
class Directory {
 public:
  virtual ~Directory() = default;

  /// The names it holds, "." and ".." left out, with whether each is a
  /// regular file. Blocking.
  struct Entry {
    std::string name;
    bool regular_file;
  };
  virtual Result<std::vector<Entry>> list() = 0;

  /// The file system it is on: directories with the same device share one
  /// sync_file_system.
  virtual dev_t device() const = 0;

  /// Makes its entries durable (fsync of the directory). Blocking.
  virtual Status sync() = 0;

  /// Makes everything written to its file system so far durable, data and
  /// names (syncfs). Fails with the first write-back error on that file
  /// system since this handle was opened (or since the last call reported
  /// one). Blocking.
  virtual Status sync_file_system() = 0;
};

/// A file open for reading. Discarding it closes it. Not synchronised: one
/// thread at a time.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  /// Reads up to `into.size()` bytes from file offset `offset`: how many it
  /// read, 0 at the end of the file. Fails with the OS error. Blocking.
  virtual Result<size_t> read_at(std::span<char> into, uint64_t offset) = 0;
};

/// An exclusive lock on a lock file, held until discarded. Not
/// synchronised: one thread at a time.
class FileLock {
 public:
  /// Releases the lock; the file stays.
  virtual ~FileLock() = default;
  /// Removes the lock file while the lock is still held, then releases it.
  virtual Status remove_and_release() = 0;
  /// Writes `note` as the lock file's content, for other runs to read
  /// (FileSystem::peek_lock). Only on a lock that create_lock made. Fails
  /// with the OS error. Blocking.
  virtual Status write_note(std::string_view note) = 0;
};

/// Paths are used as given (relative ones from the working directory).
/// Errors are the OS error unchanged ("{description} (os error {n})").
/// Every call blocks; any thread may call, the implementations holding no
/// state of their own.
///
/// A file that the run did not make itself (another run's lock file, a
/// file to copy) is opened without following a symbolic link and without
/// waiting (a FIFO at its name opens at once), and is taken only when it is
/// a regular file: whoever can write into the output directory cannot make
/// a call hang.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Creates `path` for writing with mode 0666 before the umask, only if
  /// nothing is there, never through a symbolic link: the file, or null
  /// when the name is taken.
  virtual Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) = 0;

  /// Renames `from` over `to`, replacing what `to` named (a symbolic link
  /// there is replaced, not followed).
  virtual Status rename(const std::string& from, const std::string& to) = 0;

  /// Removes the file `path`.
  virtual Status remove(const std::string& path) = 0;

  /// Creates `path` and every missing ancestor as create_dir_all does
  /// (base/fs.h): the directories it made, outermost first.
  virtual Result<std::vector<std::string>> create_dirs(
      const std::string& path) = 0;

  /// Whether `path` names a directory, not following a final symbolic
  /// link; false when nothing is there.
  virtual Result<bool> is_directory(const std::string& path) = 0;

  /// Opens the directory `path`.
  virtual Result<std::unique_ptr<Directory>> open_directory(
      const std::string& path) = 0;

  /// Makes the bytes of the file at `path` durable (fdatasync through a
  /// descriptor of its own). Fails with the OS error, a write-back error
  /// that nobody has reported yet included.
  virtual Status sync_file(const std::string& path) = 0;

  /// Opens the regular file `path` for reading; anything else at the name
  /// (a symbolic link, a FIFO, a directory) fails (ELOOP, EINVAL, EISDIR).
  virtual Result<std::unique_ptr<ReadableFile>> open_to_read(
      const std::string& path) = 0;

  /// The absolute path of the directory `path`, every symbolic link on the
  /// way resolved (realpath).
  virtual Result<std::string> real_path(const std::string& path) = 0;

  /// Creates the lock file `path` and locks it: the lock, or null when the
  /// name is taken.
  virtual Result<std::unique_ptr<FileLock>> create_lock(
      const std::string& path) = 0;

  /// Locks the existing lock file `path` without waiting: the lock (its
  /// owner is gone), or null when the lock is held, when something other
  /// than a regular file is at the name (left alone, as if held), or when
  /// no such file exists. `missing` tells the last apart.
  struct TryLock {
    std::unique_ptr<FileLock> lock;
    bool missing = false;
  };
  virtual Result<TryLock> try_lock(const std::string& path) = 0;

  /// Whether a live run holds the lock file `path`, and the note it wrote
  /// there (its first 64 bytes), without taking the lock: nothing at the
  /// name, or anything but a regular file, is no live run.
  struct LockHolder {
    bool live = false;
    std::string note;
  };
  virtual Result<LockHolder> peek_lock(const std::string& path) = 0;
};

/// The system's own file system. Lives for the whole program.
FileSystem& posix_file_system();

}  // namespace ad
