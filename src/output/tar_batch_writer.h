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
#include "output/partial_files.h"
#include "output/staging.h"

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
/// existing output directory, numbered from 1, a group of entries at a time.
///
/// A batch that already holds entries is closed, and the next one opened,
/// when the next entry would make the finished file (end-of-archive included)
/// larger than `max_bytes`; the first entry of a batch is always taken, so a
/// single large entry gets a batch of its own.
///
/// add() writes an entry's data, padding and a fresh end-of-archive, and
/// keeps its header back: the header's block still reads as the end of the
/// archive, so the entry is not part of the batch yet. commit() makes the
/// group's entries part of their batches: with `durable` it syncs each
/// batch's data, then writes the headers, syncs again, and only then gives
/// each new batch its name (below) and syncs the directory; without, it
/// writes the headers and names the new batches. So a batch lists, with any
/// tar reader, up to its last committed entry at every moment, and after a
/// power cut too when durable.
///
/// A new batch is made under a hidden name (PartialFiles) holding its
/// end-of-archive, and renamed over "batch_NNNNNN.tar" (replacing a file of
/// an earlier run) by the commit that makes its first entries part of it:
/// no batch is ever found at its name empty, or without its end. Discarding
/// the writer cuts the entries not committed off again and removes a batch
/// not yet named. Since batches are numbered from 1 in every run, the
/// output directory is the run's alone (PartialFiles::hold refuses to share
/// it with a live run).
///
/// Every OS error names the batch: "writing {path}: ", "closing {path}: ",
/// "syncing {path}: ", "renaming {hidden} to {path}: " in front.
///
/// Owns the batch files it writes; uses `fs`, which must outlive it, for
/// all I/O. Move-constructible only; a moved-from writer holds no batch. Not
/// synchronised: one thread at a time (commit() may run on another thread
/// than add(), never at once).
class TarBatchWriter {
 public:
  /// Does no I/O; the first batch file is created by the first add().
  /// Hidden files under `options.run_token`.
  TarBatchWriter(std::string output_dir, uint64_t max_bytes,
                 OutputOptions options, FileSystem& fs);
  /// The same, with the run's hidden files `partials` (for its output
  /// directory).
  TarBatchWriter(std::shared_ptr<PartialFiles> partials, uint64_t max_bytes,
                 bool durable, FileSystem& fs);

  /// Closes the open batch, if any, cutting off what was not committed.
  ~TarBatchWriter();

  TarBatchWriter(TarBatchWriter&& other) noexcept;

  /// Takes `item` over and writes it as one entry, its header held back, to
  /// the current batch, or to a new one when the cap says so or none is
  /// open; returns the path of the batch that receives it. Fails with a
  /// check_tar_entry_name error before any I/O, or with the OS error of
  /// creating or writing the batch, or PartialFiles::hold's; after a failed
  /// write the batch is cut back to its earlier entries and its
  /// end-of-archive (best effort: the write's error is what is returned).
  Result<std::string> add(DownloadItem item);

  /// Makes every entry added since the last commit part of its batch (see
  /// the class comment). Fails with the OS error of a header write, a
  /// rename or a sync.
  Status commit();

  /// Closes the open batch, cutting off what was not committed. No batch is
  /// open afterwards, even on failure (the OS error of close is returned,
  /// "closing {path}: " in front).
  /// Does nothing when no batch is open.
  Status finish();

 private:
  // A batch this writer has open or has entries of the group in.
  struct Batch {
    std::string path;    // its name
    std::string hidden;  // where it is until a commit names it; "" after
    std::unique_ptr<WritableFile> file;
    uint64_t committed = 0;  // bytes of its committed entries
    uint64_t end = 0;        // bytes of all its entries, no end-of-archive
    // Headers held back, by offset.
    std::vector<std::pair<uint64_t, tar::HeaderBlock>> headers;
  };

  // Closes the open batch (kept for the commit when it has entries of the
  // group) and creates the next one under a hidden name.
  Status open_next();
  // Cuts `batch` back to its committed entries; removes it if not named.
  void roll_back(Batch& batch);
  Status sync(Batch& batch);
  // Closes `batch`'s file: the OS error, naming it.
  Status close(Batch& batch);

  FileSystem* fs_;
  std::string output_dir_;
  uint64_t max_bytes_;
  bool durable_;
  std::shared_ptr<PartialFiles> partials_;
  std::unique_ptr<Directory> dir_;  // output_dir_, for its sync
  uint64_t index_ = 0;  // number of the last batch opened; 0 before the first
  // Batches with entries of the group, the open one last (if any).
  std::vector<Batch> batches_;
  bool open_ = false;  // whether batches_.back() is open
};

}  // namespace ad
