#include "output/partial_files.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "output/item_name.h"

namespace ad {

namespace {

constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::string_view kLockPrefix = ".lock-";

bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A run token: a pid, alone or followed by "-" and 8 hex digits.
bool is_token(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos) return all_of(s, is_digit);
  const std::string_view nonce = s.substr(dash + 1);
  return all_of(s.substr(0, dash), is_digit) && nonce.size() == 8 &&
         all_of(nonce, is_hex);
}

// The token of the run that made the hidden file `name`, or "" when `name`
// is no hidden file.
std::string_view partial_token(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return {};
  name.remove_prefix(kPartialPrefix.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos ||
      !all_of(name.substr(dash + 1), is_digit) ||
      !is_token(name.substr(0, dash))) {
    return {};
  }
  return name.substr(0, dash);
}

// The token of the lock file `name`, or "".
std::string_view lock_token(std::string_view name) {
  if (!name.starts_with(kLockPrefix)) return {};
  name.remove_prefix(kLockPrefix.size());
  return is_token(name) ? name : std::string_view();
}

}  // namespace

bool is_reserved_name(std::string_view file_name) {
  return !partial_token(file_name).empty() || !lock_token(file_name).empty();
}

std::string new_run_token() {
  std::random_device random;
  char nonce[9];
  std::snprintf(nonce, sizeof nonce, "%08x", static_cast<unsigned>(random()));
  return std::to_string(::getpid()) + "-" + nonce;
}

PartialFiles::PartialFiles(std::string output_dir, std::string token,
                           FileSystem& fs)
    : fs_(&fs), output_dir_(std::move(output_dir)), token_(std::move(token)) {}

PartialFiles::~PartialFiles() {
  if (lock_) static_cast<void>(lock_->remove_and_release());
}

Status PartialFiles::hold() {
  if (lock_) return {};
  // A taken name is a leftover with the same pid and nonce, or a race with
  // a run cleaning up: pick another nonce.
  for (int attempt = 0; !lock_; ++attempt) {
    if (attempt == 8) {
      return Error("taking a lock file in " + output_dir_ +
                   ": every name tried was taken");
    }
    if (attempt > 0) token_ = new_run_token();
    const std::string path =
        join_output_path(output_dir_, std::string(kLockPrefix) + token_);
    auto lock = fs_->create_lock(path);
    if (!lock.ok()) return std::move(lock).error();
    lock_ = std::move(*lock);
  }
  auto dir = fs_->open_directory(output_dir_);
  if (dir.ok()) {
    if (auto entries = (*dir)->list(); entries.ok())
      clean(output_dir_, *entries);
  }
  return {};
}

std::string PartialFiles::next_name() {
  return std::string(kPartialPrefix) + token_ + "-" + std::to_string(next_++);
}

void PartialFiles::clean(const std::string& dir,
                         const std::vector<Directory::Entry>& entries) {
  for (const Directory::Entry& entry : entries) {
    if (!entry.regular_file) continue;
    std::string_view token = partial_token(entry.name);
    const bool partial = !token.empty();
    if (!partial) token = lock_token(entry.name);
    if (token.empty() || token == token_) continue;
    // The lock file itself goes when its run is found gone.
    if (gone(std::string(token)) && partial) {
      static_cast<void>(fs_->remove(join_output_path(dir, entry.name)));
    }
  }
}

bool PartialFiles::gone(const std::string& token) {
  if (auto it = gone_.find(token); it != gone_.end()) return it->second;
  auto tried = fs_->try_lock(
      join_output_path(output_dir_, std::string(kLockPrefix) + token));
  bool is_gone = false;
  if (tried.ok() && tried->lock) {
    static_cast<void>(tried->lock->remove_and_release());
    is_gone = true;
  } else if (tried.ok()) {
    is_gone = tried->missing;
  }
  gone_[token] = is_gone;
  return is_gone;
}

}  // namespace ad
