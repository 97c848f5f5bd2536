/*
 * Packs items into numbered tar files, writing an entry's header later than its data. add() writes
 * the data behind a block left as zeros and keeps the header in the Batch; commit() writes the
 * kept headers, renames new batches and closes those that take no more entries. Two offsets per
 * Batch steer this: `end` moves with add(), `committed` catches up in commit(), and roll_back()
 * cuts the file back to `committed`. While open_ is set, the last element of batches_ takes the
 * next entry and those before it wait for the commit.
 */
#include "output/tar_batch_writer.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/debug_quote.h"
#include "output/item_name.h"

namespace ad {

namespace {

// Serves as the end-of-archive and as padding, which fits because it is shorter than one 512-byte
// tar block.
constexpr char kZeros[tar::kEndOfArchiveSize] = {};

// The name a regular-file entry stores for `name`, or its refusal.
Result<std::string> entry_name(std::string_view name) {
  Result<std::string> stored = normalize_tar_name(name);
  if (!stored.ok()) return stored;
  // Checks the name as given, not the normalised one, and comes second, so a name that both refuse
  // reports the normalize_tar_name error.
  if (Status s = check_file_name(name); !s.ok()) return std::move(s).error();
  return stored;
}

}  // namespace

Status check_tar_entry_name(std::string_view name) {
  Result<std::string> stored = entry_name(name);
  if (!stored.ok()) return std::move(stored).error();
  return {};
}

Result<tar::HeaderBlock> build_tar_header(std::string_view name,
                                          uint64_t size) {
  Result<std::string> stored = entry_name(name);
  if (!stored.ok()) return std::move(stored).error();
  return tar::file_header(*stored, size);
}

std::string batch_file_name(uint64_t index) {
  // Room for the largest index: 6 characters, 20 digits, 4 for ".tar" and the terminator make 31.
  char name[32];
  std::snprintf(name, sizeof name, "batch_%06" PRIu64 ".tar", index);
  return name;
}

TarBatchWriter::TarBatchWriter(std::string output_dir, uint64_t max_bytes,
                               OutputOptions options, FileSystem& fs)
    : TarBatchWriter(
          std::make_shared<PartialFiles>(
              std::move(output_dir), std::move(options.run_token),
              RunForm::kTarBatches, fs, std::move(options.own_files)),
          max_bytes, options.durable, fs) {}

// output_dir_ is declared before partials_ and so is initialised first, while `partials` has not
// been moved from yet.
TarBatchWriter::TarBatchWriter(std::shared_ptr<PartialFiles> partials,
                               uint64_t max_bytes, bool durable, FileSystem& fs)
    : fs_(&fs),
      output_dir_(partials->output_dir()),
      max_bytes_(max_bytes),
      durable_(durable),
      partials_(std::move(partials)) {}

TarBatchWriter::~TarBatchWriter() {
  for (Batch& batch : batches_) roll_back(batch);
}

// Emptying batches_ and clearing open_ in `other` matters: its destructor then rolls nothing back,
// which would need the partials_ it has given away.
TarBatchWriter::TarBatchWriter(TarBatchWriter&& other) noexcept
    : fs_(other.fs_),
      output_dir_(std::move(other.output_dir_)),
      max_bytes_(other.max_bytes_),
      durable_(other.durable_),
      partials_(std::move(other.partials_)),
      dir_(std::move(other.dir_)),
      index_(other.index_),
      batches_(std::exchange(other.batches_, {})),
      open_(std::exchange(other.open_, false)) {}

Result<std::string> TarBatchWriter::add(DownloadItem item) {
  const std::string_view bytes = item.bytes.view();
  // With 512-byte blocks and a 1024-byte end-of-archive, 700 bytes pad to 1024. If the batch ends
  // at 1536, the finished file would take 1536 + 1024 + 512 + 1024 = 4096 bytes: a cap of 4096
  // takes the entry, one of 4095 opens a new batch.
  const uint64_t padded = tar::padded_size(bytes.size());
  // A refused name opens no batch.
  Result<tar::HeaderBlock> header = build_tar_header(item.name, bytes.size());
  if (!header.ok()) return std::move(header).error();
  // Room for this entry's header and the end-of-archive, so that a batch of
  // two or more entries never exceeds the cap.
  if (!open_ ||
      (batches_.back().end > 0 &&
       batches_.back().end + padded + tar::kBlockSize + tar::kEndOfArchiveSize >
           max_bytes_)) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }
  Batch& batch = batches_.back();

  // Data, padding and a new end-of-archive; the header's block keeps the
  // zeros of the old end-of-archive until the commit.
  const uint64_t at = batch.end;
  const std::string_view after_header[] = {
      bytes, std::string_view(kZeros, padded - bytes.size()),
      std::string_view(kZeros, tar::kEndOfArchiveSize)};
  if (Status s = batch.file->write_at(after_header, at + tar::kBlockSize);
      !s.ok()) {
    // Cut the torn entry off and put the end-of-archive back as a hole, which
    // needs no space on a full disk. Best effort.
    if (batch.file->truncate(at).ok()) {
      // Growing the file again yields zeros. A single truncate to this size would keep any torn
      // bytes that lie below it.
      static_cast<void>(batch.file->truncate(at + tar::kEndOfArchiveSize));
    }
    return std::move(s).error().with_context("writing " +
                                             debug_quote(batch.path));
  }
  // Reached only after a successful write, so a failed add() leaves `end` and the kept headers as
  // they were.
  batch.headers.emplace_back(at, *header);
  batch.end += tar::kBlockSize + padded;
  return batch.path;
}

Status TarBatchWriter::commit() {
  if (durable_) {
    // Data of the whole group goes to disk before the first header, so a power cut cannot leave a
    // header that lists data never stored.
    for (Batch& batch : batches_) {
      if (Status s = sync(batch); !s.ok()) return s;
    }
  }
  bool named = false;
  for (Batch& batch : batches_) {
    for (const auto& [at, header] : batch.headers) {
      const std::string_view block[] = {
          std::string_view(header.data(), header.size())};
      if (Status s = batch.file->write_at(block, at); !s.ok()) {
        return std::move(s).error().with_context("writing " +
                                                 debug_quote(batch.path));
      }
    }
    if (durable_ && !batch.headers.empty()) {
      if (Status s = sync(batch); !s.ok()) return s;
    }
    batch.headers.clear();
    // From here roll_back() no longer cuts these entries off, though it still removes the file if
    // the rename below fails.
    batch.committed = batch.end;
    if (!batch.hidden.empty()) {
      if (Status s = fs_->rename(batch.hidden, batch.path); !s.ok()) {
        return std::move(s).error().with_context(
            "renaming " + debug_quote(batch.hidden) + " to " +
            debug_quote(batch.path));
      }
      partials_->forget(batch.hidden);
      batch.hidden.clear();
      named = true;
    }
  }
  if (durable_ && named) {
    // One sync covers the renames of the whole group, since the batches share one directory.
    if (Status s = dir_->sync(); !s.ok()) {
      return std::move(s).error().with_context("syncing " +
                                               debug_quote(output_dir_));
    }
  }
  // Only the open batch stays; the others are whole and closed.
  const size_t closing = batches_.size() - (open_ ? 1 : 0);
  Status closed;
  for (size_t i = 0; i < closing; ++i) {
    // Goes on after a failure so that the remaining files are closed too; the first error is the
    // one returned.
    if (Status s = close(batches_[i]); closed.ok()) closed = s;
  }
  batches_.erase(batches_.begin(), batches_.begin() + closing);
  return closed;
}

Status TarBatchWriter::open_next() {
  if (open_ && batches_.back().end == batches_.back().committed &&
      batches_.back().hidden.empty()) {
    // Nothing of the group in it: close it now.
    Status closed = close(batches_.back());
    batches_.pop_back();
    open_ = false;
    if (!closed.ok()) return closed;
  }
  // Cleared before the steps that can fail, so that after an error the next add() tries a new
  // batch instead of the full one. The old batch stays in batches_ with its file open, since
  // commit() has yet to write its headers.
  open_ = false;
  ++index_;
  if (Status s = partials_->hold(); !s.ok()) return s;
  Batch batch;
  batch.path = join_output_path(output_dir_, batch_file_name(index_));
  auto writing = [&batch](Error error) {
    return std::move(error).with_context("writing " + debug_quote(batch.path));
  };
  if (!dir_) {
    auto dir = fs_->open_directory(output_dir_);
    if (!dir.ok()) return writing(std::move(dir).error());
    dir_ = std::move(*dir);
  }
  Result<PartialFiles::Created> made = partials_->create(output_dir_);
  if (!made.ok()) return writing(std::move(made).error());
  batch.hidden = std::move(made->path);
  batch.file = std::move(made->file);
  const std::string_view end[] = {
      std::string_view(kZeros, tar::kEndOfArchiveSize)};
  if (Status s = batch.file->write_at(end, 0); !s.ok()) {
    batch.file.reset();
    partials_->remove(batch.hidden);
    return writing(std::move(s).error());
  }
  batches_.push_back(std::move(batch));
  open_ = true;
  return {};
}

void TarBatchWriter::roll_back(Batch& batch) {
  if (!batch.file) return;
  if (!batch.hidden.empty()) {
    batch.file.reset();
    partials_->remove(batch.hidden);
    return;
  }
  if (batch.end != batch.committed &&
      batch.file->truncate(batch.committed).ok()) {
    // With `committed` at 1536 and `end` at 3072, the file is cut to 1536 and then grown to 2560,
    // its last 1024 bytes zeros.
    static_cast<void>(
        batch.file->truncate(batch.committed + tar::kEndOfArchiveSize));
  }
  static_cast<void>(batch.file->close());
  batch.file.reset();
}

Status TarBatchWriter::sync(Batch& batch) {
  if (Status s = batch.file->sync(); !s.ok()) {
    return std::move(s).error().with_context("syncing " +
                                             debug_quote(batch.path));
  }
  return {};
}

Status TarBatchWriter::finish() {
  if (!open_) return {};
  // Taken out of batches_ first, so the destructor does not handle it again. Earlier batches with
  // uncommitted entries stay there for a commit or the destructor.
  Batch batch = std::move(batches_.back());
  batches_.pop_back();
  open_ = false;
  if (batch.end != batch.committed || !batch.hidden.empty()) {
    roll_back(batch);
    return {};
  }
  return close(batch);
}

Status TarBatchWriter::close(Batch& batch) {
  if (Status s = batch.file->close(); !s.ok()) {
    return std::move(s).error().with_context("closing " +
                                             debug_quote(batch.path));
  }
  return {};
}

}  // namespace ad
