#include "fake_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace ad::testing {

class FakeFileSystem::File final : public WritableFile {
 public:
  File(FakeFileSystem& fs, Bytes data) : fs_(fs), data_(std::move(data)) {
    ++fs_.open_files_;
  }
  ~File() override { release(); }

  Status write_at(std::span<const std::string_view> pieces,
                  uint64_t offset) override {
    EXPECT_TRUE(data_) << "write after close";
    uint64_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    std::optional<Cut> cut;
    if (n > 0) {
      // Like write(2), a write of nothing is no call.
      if (Status s = fs_.count(FileOp::kWrite); !s.ok()) return s;
      if (auto it = fs_.cuts_.find(fs_.calls_[FileOp::kWrite]);
          it != fs_.cuts_.end()) {
        cut = it->second;
      }
    }
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    if (cut) joined.resize(std::min<uint64_t>(joined.size(), cut->keep));
    std::string& bytes = *data_;
    if (bytes.size() < offset + joined.size()) {
      bytes.resize(offset + joined.size(), '\0');
    }
    bytes.replace(offset, joined.size(), joined);
    if (n > 0) fs_.changed(data_);
    if (cut) return Error::from_errno(cut->err);
    return {};
  }

  Status truncate(uint64_t size) override {
    EXPECT_TRUE(data_) << "truncate after close";
    if (Status s = fs_.count(FileOp::kTruncate); !s.ok()) return s;
    data_->resize(size, '\0');
    fs_.changed(data_);
    return {};
  }

  Status close() override {
    EXPECT_TRUE(data_) << "close after close";
    release();
    return fs_.count(FileOp::kClose);
  }

 private:
  void release() {
    if (data_) --fs_.open_files_;
    data_.reset();
  }

  FakeFileSystem& fs_;
  Bytes data_;
};

namespace {

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

FakeFileSystem::FakeFileSystem(const std::vector<std::string>& dirs) {
  dirs_.insert("");
  for (const std::string& dir : dirs) {
    for (std::string d = dir; !d.empty(); d = parent_of(d)) dirs_.insert(d);
  }
}

void FakeFileSystem::fail(FileOp op, uint64_t n, int err) {
  faults_[{op, n}] = err;
}

void FakeFileSystem::cut_write(uint64_t n, uint64_t keep, int err) {
  cuts_[n] = {keep, err};
}

void FakeFileSystem::put_file(const std::string& path, std::string bytes) {
  files_[path] = std::make_shared<std::string>(std::move(bytes));
}

std::map<std::string, std::string> FakeFileSystem::files() const {
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : files_) out[path] = *data;
  return out;
}

std::string FakeFileSystem::bytes(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) {
    ADD_FAILURE() << "no file " << path;
    return "";
  }
  return *it->second;
}

uint64_t FakeFileSystem::calls(FileOp op) const {
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakeFileSystem::history(
    const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& [p, bytes] : history_) {
    if (p == path) out.push_back(bytes);
  }
  return out;
}

Status FakeFileSystem::count(FileOp op) {
  auto it = faults_.find({op, ++calls_[op]});
  if (it != faults_.end()) return Error::from_errno(it->second);
  return {};
}

Status FakeFileSystem::check_parent(const std::string& path) const {
  const std::string parent = parent_of(path);
  if (dirs_.contains(parent)) return {};
  // A file in the way of any ancestor, else a missing one.
  for (std::string d = parent; !d.empty(); d = parent_of(d)) {
    if (files_.contains(d)) return Error::from_errno(ENOTDIR);
  }
  return Error::from_errno(ENOENT);
}

void FakeFileSystem::changed(const Bytes& data) {
  for (const auto& [path, bytes] : files_) {
    if (bytes == data) history_.emplace_back(path, *bytes);
  }
}

Result<std::unique_ptr<WritableFile>> FakeFileSystem::open(
    const std::string& path, bool exclusive) {
  if (Status s = count(FileOp::kCreate); !s.ok()) return std::move(s).error();
  if (Status s = check_parent(path); !s.ok()) return std::move(s).error();
  const bool taken = files_.contains(path) || dirs_.contains(path);
  if (exclusive && taken) return std::unique_ptr<WritableFile>();
  if (dirs_.contains(path)) return Error::from_errno(EISDIR);
  Bytes& data = files_[path];
  if (!data) data = std::make_shared<std::string>();
  data->clear();
  changed(data);
  return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, data));
}

Result<std::unique_ptr<WritableFile>> FakeFileSystem::create_new(
    const std::string& path) {
  return open(path, /*exclusive=*/true);
}

Result<std::unique_ptr<WritableFile>> FakeFileSystem::create_or_truncate(
    const std::string& path) {
  return open(path, /*exclusive=*/false);
}

Status FakeFileSystem::rename(const std::string& from, const std::string& to) {
  if (Status s = count(FileOp::kRename); !s.ok()) return s;
  auto it = files_.find(from);
  if (it == files_.end()) return Error::from_errno(ENOENT);
  if (dirs_.contains(to)) return Error::from_errno(EISDIR);
  if (Status s = check_parent(to); !s.ok()) return s;
  Bytes data = it->second;
  files_.erase(it);
  files_[to] = std::move(data);
  return {};
}

Status FakeFileSystem::remove(const std::string& path) {
  if (Status s = count(FileOp::kRemove); !s.ok()) return s;
  if (dirs_.contains(path)) return Error::from_errno(EISDIR);
  if (files_.erase(path) == 0) return Error::from_errno(ENOENT);
  return {};
}

Status FakeFileSystem::create_dir_all(const std::string& path) {
  if (Status s = count(FileOp::kCreateDirs); !s.ok()) return s;
  std::vector<std::string> missing;
  for (std::string d = path; !dirs_.contains(d); d = parent_of(d)) {
    if (files_.contains(d))
      return Error::from_errno(d == path ? EEXIST : ENOTDIR);
    missing.push_back(d);
  }
  dirs_.insert(missing.begin(), missing.end());
  return {};
}

}  // namespace ad::testing
