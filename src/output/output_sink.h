#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "output/download_item.h"
#include "output/tar_batch_writer.h"

namespace ad {

/// Why the plain-file form refuses to store an item named `name`, or success.
/// Refused before any I/O: absolute names and names with a ".." component
/// (they would land outside the output directory), names holding a NUL byte
/// (the path would be cut short) and names without a file name (empty, or
/// ending in "/"). Messages name the item debug-quoted. Pure; any thread.
Status check_item_name(std::string_view name);

/// Where a run's documents go: plain files under the output directory
/// (`directory`) or size-capped tar batches in it (`tar`, see
/// TarBatchWriter). The output directory must exist before the first write.
///
/// Movable, not copyable. Not synchronised: a single owner calls it from one
/// thread at a time. Discarding the tar form closes its open batch.
class OutputSink {
 public:
  /// Plain files under `output_dir`. Does no I/O.
  static OutputSink directory(std::string output_dir);
  /// Tar batches of at most `max_bytes` (when holding two or more entries)
  /// in `output_dir`. Does no I/O.
  static OutputSink tar(std::string output_dir, uint64_t max_bytes);

  /// Takes the item over; returns the stored path (file path, or batch path).
  ///
  /// Plain files: the item's name joined to the output directory; missing
  /// parent directories are created (mode 0777 before the umask) and the file
  /// is created or truncated (mode 0666 before the umask), refusing to follow
  /// a symbolic link in its place. Fails with a check_item_name error before
  /// any I/O, or with the OS error unchanged; a file that failed part-way
  /// stays as far as it was written.
  ///
  /// Tar batches: TarBatchWriter::add.
  Result<std::string> write(DownloadItem item);

  /// Tar form: TarBatchWriter::finish; Directory form: nothing.
  Status finish();

 private:
  struct Directory {
    std::string output_dir;
  };
  using Form = std::variant<Directory, TarBatchWriter>;

  explicit OutputSink(Form form) : form_(std::move(form)) {}

  Form form_;
};

}  // namespace ad
