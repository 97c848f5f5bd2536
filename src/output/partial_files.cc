#include "output/partial_files.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include "base/debug_quote.h"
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

// The directory that holds `dir`: "" (the working directory) for a
// relative name of one component; none above "/" or "".
std::optional<std::string> directory_above(std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty() || dir == "/") return std::nullopt;
  const size_t slash = dir.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(dir.substr(0, slash == 0 ? 1 : slash));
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
                           RunForm form, FileSystem& fs,
                           std::shared_ptr<OwnFiles> own)
    : fs_(&fs),
      output_dir_(std::move(output_dir)),
      form_(form),
      own_(own ? std::move(own) : std::make_shared<OwnFiles>(fs)),
      token_(std::move(token)) {}

PartialFiles::~PartialFiles() {
  MutexLock lock(mu_);
  if (!lock_) return;
  static_cast<void>(lock_->remove_and_release());
  own_->forget(lock_path_);
}

Status PartialFiles::hold() {
  {
    MutexLock lock(mu_);
    if (lock_) return {};
  }
  MutexLock check(check_mu_);
  if (!refused_.ok()) return refused_;
  {
    MutexLock lock(mu_);
    if (lock_) return {};
  }
  if (Status s = take_lock(); !s.ok()) {
    return std::move(s).error().with_context("taking a lock file in " +
                                             debug_quote(output_dir_));
  }
  // Written before the look at other runs: of two runs that start at
  // once, the later to look finds the other's note.
  Status checked = [&]() -> Status {
    MutexLock lock(mu_);
    if (Status s =
            lock_->write_note(form_ == RunForm::kTarBatches ? "tar" : "plain");
        !s.ok()) {
      return std::move(s).error().with_context("writing " +
                                               debug_quote(lock_path_));
    }
    return {};
  }();
  std::vector<Directory::Entry> entries;
  if (auto dir = fs_->open_directory(output_dir_); checked.ok() && dir.ok()) {
    if (auto listed = (*dir)->list(); listed.ok()) entries = std::move(*listed);
    checked = check_runs(output_dir_, entries, false);
  }
  // A tar run also minds plain-file runs whose output directory holds its
  // own: they may store documents in it.
  if (checked.ok() && form_ == RunForm::kTarBatches) {
    if (auto real = fs_->real_path(output_dir_); real.ok()) {
      for (auto d = directory_above(*real); d && checked.ok();
           d = directory_above(*d)) {
        auto dir = fs_->open_directory(*d);
        auto listed =
            dir.ok()
                ? (*dir)->list()
                : Result<std::vector<Directory::Entry>>(std::move(dir).error());
        if (listed.ok()) checked = check_runs(*d, *listed, true);
      }
    }
  }
  if (!checked.ok()) {
    MutexLock lock(mu_);
    static_cast<void>(lock_->remove_and_release());
    own_->forget(lock_path_);
    lock_.reset();
    refused_ = checked;
    return checked;
  }
  clean(output_dir_, entries);
  return {};
}

Status PartialFiles::take_lock() {
  // A taken name is a leftover with the same pid and nonce, or a race with
  // a run cleaning up: pick another nonce.
  for (int attempt = 0; attempt < 8; ++attempt) {
    MutexLock lock(mu_);
    if (attempt > 0) token_ = new_run_token();
    const std::string path =
        join_output_path(output_dir_, std::string(kLockPrefix) + token_);
    if (!own_->add(path)) return Error("the run is ending");
    auto made = fs_->create_lock(path);
    if (made.ok() && *made) {
      lock_ = std::move(*made);
      lock_path_ = path;
      return {};
    }
    own_->forget(path);
    if (!made.ok()) return std::move(made).error();
  }
  return Error("every name tried was taken");
}

std::string PartialFiles::token() {
  MutexLock lock(mu_);
  return token_;
}

Result<PartialFiles::Created> PartialFiles::create(const std::string& dir) {
  for (;;) {
    std::string name;
    {
      MutexLock lock(mu_);
      name =
          std::string(kPartialPrefix) + token_ + "-" + std::to_string(next_++);
    }
    std::string path = join_output_path(dir, name);
    if (!own_->add(path)) return Error("the run is ending");
    Result<std::unique_ptr<WritableFile>> made = fs_->create_new(path);
    if (made.ok() && *made) return Created{std::move(path), std::move(*made)};
    // A taken name (a file of another run) is skipped.
    own_->forget(path);
    if (!made.ok()) return std::move(made).error();
  }
}

void PartialFiles::forget(const std::string& path) { own_->forget(path); }

void PartialFiles::remove(const std::string& path) {
  static_cast<void>(fs_->remove(path));
  own_->forget(path);
}

Status PartialFiles::enter(const std::string& dir,
                           const std::vector<Directory::Entry>& entries) {
  MutexLock check(check_mu_);
  if (Status s = check_runs(dir, entries, false); !s.ok()) {
    refused_ = s;
    return s;
  }
  clean(dir, entries);
  return {};
}

Status PartialFiles::check_runs(const std::string& dir,
                                const std::vector<Directory::Entry>& entries,
                                bool above) {
  const std::string own = token();
  for (const Directory::Entry& entry : entries) {
    const std::string_view other = lock_token(entry.name);
    if (!entry.regular_file || other.empty() || other == own) continue;
    const std::string path = join_output_path(dir, entry.name);
    Result<FileSystem::LockHolder> holder = fs_->peek_lock(path);
    if (!holder.ok() || !holder->live) continue;
    // A run of an earlier version wrote no note: it may store plain files.
    const bool tar = holder->note.starts_with("tar");
    const bool self_tar = form_ == RunForm::kTarBatches;
    if (above ? !(self_tar && !tar) : !(self_tar || tar)) continue;
    std::string what = tar ? "tar batches" : "plain files";
    std::string where = above ? " under " + debug_quote(dir) +
                                    ", which holds " + debug_quote(output_dir_)
                              : " to " + debug_quote(dir);
    return Error("another run is writing " + what + where + " (lock file " +
                 debug_quote(path) +
                 "); a run that writes tar batches shares its output "
                 "directory with no other run");
  }
  return {};
}

void PartialFiles::clean(const std::string& dir,
                         const std::vector<Directory::Entry>& entries) {
  const std::string own = token();
  for (const Directory::Entry& entry : entries) {
    if (!entry.regular_file) continue;
    std::string_view token = partial_token(entry.name);
    const bool partial = !token.empty();
    if (!partial) token = lock_token(entry.name);
    if (token.empty() || token == own) continue;
    // The lock file itself goes when its run is found gone.
    if (gone(std::string(token), dir) && partial) {
      static_cast<void>(fs_->remove(join_output_path(dir, entry.name)));
    }
  }
}

bool PartialFiles::gone(const std::string& token, const std::string& dir) {
  if (auto it = gone_.find(token); it != gone_.end()) return it->second;
  // The run's lock file is in its output directory: `dir` or one above it,
  // as named from here, or as the disk has it (a directory may be reached
  // through a symbolic link).
  std::vector<std::string> places;
  for (std::optional<std::string> d = dir; d; d = directory_above(*d)) {
    places.push_back(*d);
    if (d->size() <= output_dir_.size()) break;
  }
  if (auto real = fs_->real_path(dir); real.ok()) {
    for (auto d = directory_above(*real); d; d = directory_above(*d)) {
      places.push_back(*d);
    }
  }
  const std::string lock_name = std::string(kLockPrefix) + token;
  bool is_gone = true;
  for (const std::string& place : places) {
    auto tried = fs_->try_lock(join_output_path(place, lock_name));
    if (tried.ok() && tried->missing) continue;
    // Found: gone when it could be locked; held, not a lock file, or not
    // to be checked, it is left alone.
    is_gone = tried.ok() && tried->lock;
    if (is_gone) static_cast<void>(tried->lock->remove_and_release());
    break;
  }
  gone_[token] = is_gone;
  return is_gone;
}

}  // namespace ad
