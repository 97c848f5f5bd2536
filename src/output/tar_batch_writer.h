#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/tar_header.h"
#include "model/download_item.h"
#include "output/file_system.h"

namespace ad {

/// Why a regular-file entry cannot be named `name`, or success: the
/// refusals of normalize_tar_name, then a name that check_file_name refuses
/// (one ending in "/" would read back as a directory). Pure; any thread.
Status check_tar_entry_name(std::string_view name);

/// The header block of a regular-file entry named `name` (normalised by
/// normalize_tar_name) holding `size` bytes: tar::file_header. Fails only
/// with the name errors of check_tar_entry_name. Pure; any thread.
Result<tar::HeaderBlock> build_tar_header(std::string_view name, uint64_t size);

/// "batch_{:06}.tar" for batch number `index` (a seventh digit appears from
/// 1000000 on). Pure; any thread.
std::string batch_file_name(uint64_t index);

/// Packs items into size-capped tar batch files "batch_NNNNNN.tar" under an
/// existing output directory, numbered from 1.
///
/// A batch that already holds entries is closed, and the next one opened,
/// when the next entry would make the finished file (end-of-archive included)
/// larger than `max_bytes`; the first entry of a batch is always taken, so a
/// single large entry gets a batch of its own.
///
/// Every entry reaches the file before add() returns, and the open batch is
/// a whole archive, end-of-archive included, whenever no add() is running:
/// a batch is created holding its end-of-archive, and each entry's data
/// goes in before its header, so that until the header lands the header's
/// block still reads as the end of the archive. A process killed at any
/// point, even inside add(), leaves a batch that lists up to its last whole
/// entry; only a kill between creating a batch and its first write leaves
/// it empty.
///
/// Owns the open batch file; uses `fs`, which must outlive it, for all
/// I/O. Movable, not copyable; a moved-from writer holds no batch. Not
/// synchronised: a single owner calls it from one thread at a time.
class TarBatchWriter {
 public:
  /// Does no I/O; the first batch file is created by the first add().
  TarBatchWriter(std::string output_dir, uint64_t max_bytes, FileSystem& fs);

  /// Closes the open batch, if any; it is already whole.
  ~TarBatchWriter();

  TarBatchWriter(TarBatchWriter&& other) noexcept;
  TarBatchWriter& operator=(TarBatchWriter&& other) noexcept;
  TarBatchWriter(const TarBatchWriter&) = delete;
  TarBatchWriter& operator=(const TarBatchWriter&) = delete;

  /// Takes `item` over and appends it as one entry to the current batch, or
  /// to a new one when the cap says so or none is open; returns the path of
  /// the batch that received it. Fails with a check_tar_entry_name error
  /// before any I/O, or with the OS error of creating or writing the batch;
  /// after a failed write the batch is cut back to its earlier entries and
  /// its end-of-archive (best effort: the write's error is what is returned).
  Result<std::string> add(DownloadItem item);

  /// Closes the open batch, if any, and creates (or truncates) the next one,
  /// mode 0666 before the umask, holding the end-of-archive alone. Fails
  /// with the error of finish() or the OS error of creating or writing the
  /// file (which is then removed again); the number is spent either way.
  Status open_next();

  /// Closes the open batch. No batch is open afterwards, even on failure
  /// (the OS error of close is returned). Does nothing when no batch is
  /// open.
  Status finish();

 private:
  FileSystem* fs_;
  std::string output_dir_;
  uint64_t max_bytes_;
  uint64_t index_ = 0;  // number of the last batch opened; 0 before the first
  // The open batch: path_ and file_ are set together by open_next and
  // cleared together by finish.
  std::optional<std::string> path_;
  std::unique_ptr<WritableFile> file_;
  uint64_t bytes_written_ = 0;  // headers and padded data, no end-of-archive
};

}  // namespace ad
