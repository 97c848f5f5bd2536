#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "model/download_item.h"
#include "output/file_system.h"
#include "output/item_name.h"
#include "output/tar_batch_writer.h"

namespace ad {

/// Where a run's documents go: plain files under the output directory
/// (`directory`) or size-capped tar batches in it (`tar`, see
/// TarBatchWriter). The output directory must exist before the first write.
///
/// A document is on disk whole, under its final name, once write() returns
/// its path; it never sits in a buffer of the program after that.
///
/// All I/O goes through `fs`, the system's file system unless a test passes
/// another; it must outlive the sink.
///
/// Movable, not copyable. Not synchronised: a single owner calls it from one
/// thread at a time. Discarding the tar form closes its open batch.
class OutputSink {
 public:
  /// Plain files under `output_dir`. Does no I/O.
  static OutputSink directory(std::string output_dir,
                              FileSystem& fs = posix_file_system());
  /// Tar batches of at most `max_bytes` (when holding two or more entries)
  /// in `output_dir`. Does no I/O.
  static OutputSink tar(std::string output_dir, uint64_t max_bytes,
                        FileSystem& fs = posix_file_system());

  /// Whether this form can store an item with `item`'s name, without I/O:
  /// success, or the refusal that write() would give. Plain files: the
  /// check_item_name refusals, then a name component longer than NAME_MAX
  /// bytes or a path (output directory joined with the name) too long for
  /// the system (PATH_MAX). Tar batches: check_tar_entry_name.
  Status check(const DownloadItem& item) const;

  /// Takes the item over; returns the stored path (file path, or batch path).
  /// Fails with the refusal of check() before any I/O, or with the OS error
  /// unchanged.
  ///
  /// Plain files: the item's name joined to the output directory. The bytes
  /// go to a new hidden file in the same directory, named after the process
  /// and a counter (created exclusively, never through a symbolic link),
  /// which is renamed over the final name after its last byte: the final
  /// name holds either the whole document or what it held before (a symbolic
  /// link there is replaced, not followed). Missing
  /// parent directories are created (mode 0777 before the umask) when the
  /// first open fails; the file gets mode 0666 before the umask. A failure
  /// removes the hidden file again.
  ///
  /// Tar batches: TarBatchWriter::add.
  Result<std::string> write(DownloadItem item);

  /// Tar form: TarBatchWriter::finish; Directory form: nothing.
  Status finish();

 private:
  struct Directory {
    FileSystem* fs;
    std::string output_dir;
    pid_t pid;                  // names the hidden files of this process
    uint64_t next_partial = 0;  // counter of the next hidden file's name
  };
  using Form = std::variant<Directory, TarBatchWriter>;

  explicit OutputSink(Form form) : form_(std::move(form)) {}

  Result<std::string> write_plain_file(Directory& dir,
                                       const DownloadItem& item);

  Form form_;
};

}  // namespace ad
