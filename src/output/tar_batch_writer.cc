#include "output/tar_batch_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace ad {

namespace {

constexpr size_t kNameFieldSize = 100;
constexpr size_t kWriteBufferSize = 8192;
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
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty()) {
      parts.push_back(part);
      if (part != ".") only_dots = false;
    }
    start = end + 1;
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

Result<std::array<char, kTarBlockSize>> build_tar_header(std::string_view name,
                                                         uint64_t size) {
  std::array<char, kTarBlockSize> header{};
  char* h = header.data();
  std::memcpy(h + kMagicOffset, "ustar  ", 8);  // magic, version " \0"
  put_octal(h + kMtimeOffset, kMtimeLength, 0);

  Result<std::string> stored = normalize_tar_name(name);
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

std::string join_output_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// The open batch file behind its write buffer. Closes the file when
// destroyed, without flushing: close() is the way to keep buffered bytes.
class TarBatchWriter::BatchStream {
 public:
  explicit BatchStream(int fd) : fd_(fd) {}
  ~BatchStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  BatchStream(const BatchStream&) = delete;
  BatchStream& operator=(const BatchStream&) = delete;

  // Copies `bytes` into the buffer in pieces, writing it out each time it
  // fills; what remains once the buffer is empty and at least a buffer long
  // goes to the file directly, as copying it would gain nothing.
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == 0 && bytes.size() >= kWriteBufferSize) {
        if (Status s = write_all(fd_, bytes); !s.ok()) return s;
        flushed_ += bytes.size();
        return {};
      }
      size_t n = std::min(bytes.size(), kWriteBufferSize - used_);
      std::memcpy(buffer_.data() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == kWriteBufferSize) {
        if (Status s = flush(); !s.ok()) return s;
      }
    }
    return {};
  }

  // Cuts the batch back to its first `size` bytes after a failed write, so
  // that a torn entry neither stays in it nor keeps the space that its
  // end-of-archive needs on a full disk. Best effort: the write's own error
  // is what gets reported.
  void truncate(uint64_t size) {
    const uint64_t in_file = std::min(size, flushed_);
    if (::ftruncate(fd_, static_cast<off_t>(in_file)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(in_file), SEEK_SET) < 0) {
      return;
    }
    // What `size` keeps beyond the file's end is still at the buffer's front.
    used_ = size - in_file;
    flushed_ = in_file;
  }

  // Writes out the buffer and closes the file.
  Status close() {
    if (Status s = flush(); !s.ok()) return s;
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
    return {};
  }

 private:
  Status flush() {
    Status s = write_all(fd_, std::string_view(buffer_.data(), used_));
    if (s.ok()) {
      flushed_ += used_;
      used_ = 0;
    }
    return s;
  }

  int fd_;
  uint64_t flushed_ = 0;  // bytes in the file, before the buffered ones
  size_t used_ = 0;
  std::array<char, kWriteBufferSize> buffer_;
};

TarBatchWriter::TarBatchWriter(std::string output_dir, uint64_t max_bytes)
    : output_dir_(std::move(output_dir)), max_bytes_(max_bytes) {}

TarBatchWriter::~TarBatchWriter() { static_cast<void>(finish()); }

TarBatchWriter::TarBatchWriter(TarBatchWriter&& other) noexcept
    : output_dir_(std::move(other.output_dir_)),
      max_bytes_(other.max_bytes_),
      index_(other.index_),
      path_(std::exchange(other.path_, std::nullopt)),
      builder_(std::move(other.builder_)),
      bytes_written_(std::exchange(other.bytes_written_, 0)) {}

TarBatchWriter& TarBatchWriter::operator=(TarBatchWriter&& other) noexcept {
  if (this != &other) {
    static_cast<void>(finish());
    output_dir_ = std::move(other.output_dir_);
    max_bytes_ = other.max_bytes_;
    index_ = other.index_;
    path_ = std::exchange(other.path_, std::nullopt);
    builder_ = std::move(other.builder_);
    bytes_written_ = std::exchange(other.bytes_written_, 0);
  }
  return *this;
}

Result<std::string> TarBatchWriter::add(DownloadItem item) {
  const std::string_view bytes = item.bytes.view();
  const uint64_t padded = padded_size(bytes.size());
  // Room for this entry's header and the end-of-archive, so that a batch of
  // two or more entries never exceeds the cap.
  if (builder_ && bytes_written_ > 0 &&
      bytes_written_ + padded + kTarBlockSize + kTarEndOfArchiveSize >
          max_bytes_) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }
  if (!builder_) {
    if (Status s = open_next(); !s.ok()) return std::move(s).error();
  }

  Result<std::array<char, kTarBlockSize>> header =
      build_tar_header(item.name, bytes.size());
  if (!header.ok()) return std::move(header).error();
  const std::string_view padding(kZeros, padded - bytes.size());
  for (std::string_view piece :
       {std::string_view(header->data(), header->size()), bytes, padding}) {
    if (Status s = builder_->write(piece); !s.ok()) {
      builder_->truncate(bytes_written_);
      return std::move(s).error();
    }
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
  builder_ = std::make_unique<BatchStream>(fd);
  path_ = std::move(path);
  bytes_written_ = 0;
  return {};
}

Status TarBatchWriter::finish() {
  std::unique_ptr<BatchStream> builder = std::move(builder_);
  path_.reset();
  bytes_written_ = 0;
  if (!builder) return {};
  if (Status s = builder->write(std::string_view(kZeros, sizeof kZeros));
      !s.ok()) {
    return s;
  }
  return builder->close();
}

}  // namespace ad
