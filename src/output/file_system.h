#pragma once

// The file operations that the output forms make, behind one interface so
// that tests can run them in memory and make any of them fail.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

  /// Closes the file; later calls are not allowed. Fails with the OS error
  /// of close (the file is closed either way). Blocking.
  virtual Status close() = 0;
};

/// Paths are used as given (relative ones from the working directory).
/// Errors are the OS error unchanged ("{description} (os error {n})").
/// Every call blocks; any thread may call, the implementations holding no
/// state of their own.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Creates `path` for writing with mode 0666 before the umask, only if
  /// nothing is there, never through a symbolic link: the file, or null
  /// when the name is taken.
  virtual Result<std::unique_ptr<WritableFile>> create_new(
      const std::string& path) = 0;

  /// Creates `path`, or truncates the file there, for writing with mode
  /// 0666 before the umask.
  virtual Result<std::unique_ptr<WritableFile>> create_or_truncate(
      const std::string& path) = 0;

  /// Renames `from` over `to`, replacing what `to` named (a symbolic link
  /// there is replaced, not followed).
  virtual Status rename(const std::string& from, const std::string& to) = 0;

  /// Removes the file `path`.
  virtual Status remove(const std::string& path) = 0;

  /// Creates `path` and every missing ancestor as create_dir_all does
  /// (base/fs.h).
  virtual Status create_dir_all(const std::string& path) = 0;
};

/// The system's own file system. Lives for the whole program.
FileSystem& posix_file_system();

}  // namespace ad
