#include "output/tar_batch_writer.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "output/item_name.h"

namespace ad {

namespace {

constexpr char kZeros[tar::kEndOfArchiveSize] = {};

// The name a regular-file entry stores for `name`, or its refusal.
Result<std::string> entry_name(std::string_view name) {
  Result<std::string> stored = normalize_tar_name(name);
  if (!stored.ok()) return stored;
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
  char name[32];
  std::snprintf(name, sizeof name, "batch_%06" PRIu64 ".tar", index);
  return name;
}

TarBatchWriter::TarBatchWriter(std::string output_dir, uint64_t max_bytes,
                               FileSystem& fs)
    : fs_(&fs), output_dir_(std::move(output_dir)), max_bytes_(max_bytes) {}

TarBatchWriter::~TarBatchWriter() { static_cast<void>(finish()); }

TarBatchWriter::TarBatchWriter(TarBatchWriter&& other) noexcept
    : fs_(other.fs_),
      output_dir_(std::move(other.output_dir_)),
      max_bytes_(other.max_bytes_),
      index_(other.index_),
      path_(std::exchange(other.path_, std::nullopt)),
      file_(std::move(other.file_)),
      bytes_written_(std::exchange(other.bytes_written_, 0)) {}

TarBatchWriter& TarBatchWriter::operator=(TarBatchWriter&& other) noexcept {
  if (this != &other) {
    static_cast<void>(finish());
    fs_ = other.fs_;
    output_dir_ = std::move(other.output_dir_);
    max_bytes_ = other.max_bytes_;
    index_ = other.index_;
    path_ = std::exchange(other.path_, std::nullopt);
    file_ = std::move(other.file_);
    bytes_written_ = std::exchange(other.bytes_written_, 0);
  }
  return *this;
}

Result<std::string> TarBatchWriter::add(DownloadItem item) {
  const std::string_view bytes = item.bytes.view();
  const uint64_t padded = tar::padded_size(bytes.size());
  // A refused name opens no batch.
  Result<tar::HeaderBlock> header = build_tar_header(item.name, bytes.size());
  if (!header.ok()) return std::move(header).error();
  // Room for this entry's header and the end-of-archive, so that a batch of
  // two or more entries never exceeds the cap.
  if (file_ && bytes_written_ > 0 &&
      bytes_written_ + padded + tar::kBlockSize + tar::kEndOfArchiveSize >
          max_bytes_) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }
  if (!file_) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }

  // Data, padding and a new end-of-archive first, the header last: until
  // the header's block is written it still holds the old end-of-archive, so
  // a process killed in between leaves the batch ending before this entry.
  // A 512-byte block at a multiple of 512 never spans two pages, so its
  // write lands whole or not at all.
  const uint64_t at = bytes_written_;
  const std::string_view after_header[] = {
      bytes, std::string_view(kZeros, padded - bytes.size()),
      std::string_view(kZeros, tar::kEndOfArchiveSize)};
  Status written = file_->write_at(after_header, at + tar::kBlockSize);
  if (written.ok()) {
    const std::string_view head[] = {
        std::string_view(header->data(), header->size())};
    written = file_->write_at(head, at);
  }
  if (!written.ok()) {
    // Cut the torn entry off and put the end-of-archive back as a hole, which
    // needs no space on a full disk. Best effort.
    if (file_->truncate(at).ok()) {
      static_cast<void>(file_->truncate(at + tar::kEndOfArchiveSize));
    }
    return std::move(written).error();
  }
  bytes_written_ += tar::kBlockSize + padded;
  return *path_;
}

Status TarBatchWriter::open_next() {
  if (Status s = finish(); !s.ok()) return s;
  ++index_;
  std::string path = join_output_path(output_dir_, batch_file_name(index_));
  Result<std::unique_ptr<WritableFile>> file = fs_->create_or_truncate(path);
  if (!file.ok()) return std::move(file).error();
  const std::string_view end[] = {
      std::string_view(kZeros, tar::kEndOfArchiveSize)};
  if (Status s = (*file)->write_at(end, 0); !s.ok()) {
    // An empty file would not read as an archive.
    file->reset();
    static_cast<void>(fs_->remove(path));
    return s;
  }
  file_ = std::move(*file);
  path_ = std::move(path);
  bytes_written_ = 0;
  return {};
}

Status TarBatchWriter::finish() {
  std::unique_ptr<WritableFile> file = std::move(file_);
  path_.reset();
  bytes_written_ = 0;
  if (!file) return {};
  return file->close();
}

}  // namespace ad
