#include "output/tar_batch_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "output/item_name.h"

namespace ad {

namespace {

constexpr size_t kNameFieldSize = 100;
constexpr uint64_t kBase256SizeFrom = uint64_t{1} << 33;

// Header field offsets and lengths of the GNU layout.
constexpr size_t kModeOffset = 100, kModeLength = 8;
constexpr size_t kSizeOffset = 124, kSizeLength = 12;
constexpr size_t kMtimeOffset = 136, kMtimeLength = 12;
constexpr size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr size_t kMagicOffset = 257;  // "ustar " then the version " \0"

constexpr char kZeros[kTarEndOfArchiveSize] = {};

uint64_t padded_size(uint64_t size) {
  return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
}

// Right-aligned octal digits with leading zeros and a NUL in the last byte.
// The callers' values always fit.
void put_octal(char* field, size_t length, uint64_t value) {
  field[length - 1] = '\0';
  for (size_t i = length - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

}  // namespace

Result<std::string> normalize_tar_name(std::string_view name) {
  // `placed` mirrors the header's name field as it fills, because a refusal
  // names the item by what had been placed when the fault was found.
  std::string placed;
  auto fail = [&placed](std::string_view reason) {
    return Error(std::string(reason) + " when setting path for " + placed);
  };
  if (name.starts_with('/')) {
    return fail("paths in archives must be relative");
  }

  std::vector<std::string_view> parts;
  bool only_dots = true;
  for (std::string_view part : split_path(name)) {
    if (!part.empty()) {
      parts.push_back(part);
      if (part != ".") only_dots = false;
    }
  }
  if (!parts.empty() && !only_dots) std::erase(parts, ".");
  if (!parts.empty() && only_dots) parts.resize(1);

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == "..") return fail("paths in archives must not have `..`");
    if (i > 0) {
      if (placed.size() + 1 > kNameFieldSize) {
        return fail("provided value is too long");
      }
      placed += '/';
    }
    if (part.size() > kNameFieldSize - placed.size()) {
      return fail("provided value is too long");
    }
    if (part.find('\0') != std::string_view::npos) {
      return fail("provided value contains a nul byte");
    }
    placed += part;
  }
  if (parts.empty()) {
    return fail("paths in archives must have at least one component");
  }
  if (name.ends_with('/')) {
    if (placed.size() + 1 > kNameFieldSize) {
      return fail("provided value is too long");
    }
    placed += '/';
  }
  return placed;
}

namespace {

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

Result<std::array<char, kTarBlockSize>> build_tar_header(std::string_view name,
                                                         uint64_t size) {
  std::array<char, kTarBlockSize> header{};
  char* h = header.data();
  std::memcpy(h + kMagicOffset, "ustar  ", 8);  // magic, version " \0"
  put_octal(h + kMtimeOffset, kMtimeLength, 0);

  Result<std::string> stored = entry_name(name);
  if (!stored.ok()) return std::move(stored).error();
  std::memcpy(h, stored->data(), stored->size());

  if (size < kBase256SizeFrom) {
    put_octal(h + kSizeOffset, kSizeLength, size);
  } else {
    h[kSizeOffset] = static_cast<char>(0x80);
    for (size_t i = 0; i < 8; ++i) {
      h[kSizeOffset + kSizeLength - 1 - i] =
          static_cast<char>((size >> (8 * i)) & 0xff);
    }
  }
  put_octal(h + kModeOffset, kModeLength, 0644);

  std::memset(h + kChecksumOffset, ' ', kChecksumLength);
  uint64_t sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  put_octal(h + kChecksumOffset, kChecksumLength, sum);
  return header;
}

std::string batch_file_name(uint64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "batch_%06" PRIu64 ".tar", index);
  return name;
}

TarBatchWriter::TarBatchWriter(std::string output_dir, uint64_t max_bytes)
    : output_dir_(std::move(output_dir)), max_bytes_(max_bytes) {}

TarBatchWriter::~TarBatchWriter() { static_cast<void>(finish()); }

TarBatchWriter::TarBatchWriter(TarBatchWriter&& other) noexcept
    : output_dir_(std::move(other.output_dir_)),
      max_bytes_(other.max_bytes_),
      index_(other.index_),
      path_(std::exchange(other.path_, std::nullopt)),
      fd_(std::exchange(other.fd_, -1)),
      bytes_written_(std::exchange(other.bytes_written_, 0)) {}

TarBatchWriter& TarBatchWriter::operator=(TarBatchWriter&& other) noexcept {
  if (this != &other) {
    static_cast<void>(finish());
    output_dir_ = std::move(other.output_dir_);
    max_bytes_ = other.max_bytes_;
    index_ = other.index_;
    path_ = std::exchange(other.path_, std::nullopt);
    fd_ = std::exchange(other.fd_, -1);
    bytes_written_ = std::exchange(other.bytes_written_, 0);
  }
  return *this;
}

Result<std::string> TarBatchWriter::add(DownloadItem item) {
  const std::string_view bytes = item.bytes.view();
  const uint64_t padded = padded_size(bytes.size());
  // A refused name opens no batch.
  Result<std::array<char, kTarBlockSize>> header =
      build_tar_header(item.name, bytes.size());
  if (!header.ok()) return std::move(header).error();
  // Room for this entry's header and the end-of-archive, so that a batch of
  // two or more entries never exceeds the cap.
  if (fd_ >= 0 && bytes_written_ > 0 &&
      bytes_written_ + padded + kTarBlockSize + kTarEndOfArchiveSize >
          max_bytes_) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }
  if (fd_ < 0) {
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
      std::string_view(kZeros, kTarEndOfArchiveSize)};
  Status written = write_all_at(fd_, after_header, at + kTarBlockSize);
  if (written.ok()) {
    const std::string_view head[] = {
        std::string_view(header->data(), header->size())};
    written = write_all_at(fd_, head, at);
  }
  if (!written.ok()) {
    // Cut the torn entry off and put the end-of-archive back as a hole, which
    // needs no space on a full disk. Best effort.
    if (::ftruncate(fd_, static_cast<off_t>(at)) == 0) {
      static_cast<void>(
          ::ftruncate(fd_, static_cast<off_t>(at + kTarEndOfArchiveSize)));
    }
    return std::move(written).error();
  }
  bytes_written_ += kTarBlockSize + padded;
  return *path_;
}

Status TarBatchWriter::open_next() {
  if (Status s = finish(); !s.ok()) return s;
  ++index_;
  std::string path = join_output_path(output_dir_, batch_file_name(index_));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  const std::string_view end[] = {
      std::string_view(kZeros, kTarEndOfArchiveSize)};
  if (Status s = write_all_at(fd, end, 0); !s.ok()) {
    // An empty file would not read as an archive.
    ::close(fd);
    ::unlink(path.c_str());
    return s;
  }
  fd_ = fd;
  path_ = std::move(path);
  bytes_written_ = 0;
  return {};
}

Status TarBatchWriter::finish() {
  const int fd = std::exchange(fd_, -1);
  path_.reset();
  bytes_written_ = 0;
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
  return {};
}

}  // namespace ad
