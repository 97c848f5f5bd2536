/*
 * Gives the tests their files, child processes, process-wide limits and tar data. Programs run
 * through one class that spawns a child, collects both of its output streams and reaps it; the run
 * helpers and the Python-based tar listing are built on it. Temporary directories, mounts and
 * limits are undone by destructors, so scope decides how long they last. Tar headers are laid out
 * by hand, byte by byte, while archives are read back either by Python or by the project's own
 * reader. Setup that fails mostly throws, whereas unexpected content is recorded as a test
 * failure.
 */
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ad::testing {

Job job(std::string date, std::string accession) {
  Job j;
  j.filingDate = std::move(date);
  j.accession = std::move(accession);
  return j;
}

std::string report(const std::string& message) {
  return "Error: " + message + "\n";
}

std::string report(const std::string& message, const std::string& cause) {
  return "Error: " + message + "\n\nCaused by:\n    " + cause + "\n";
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds the
  // real path.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "ad-test-XXXXXX");
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // The permissions change comes before the increment, because it is the increment that opens a
    // directory to descend into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on `s`, which str() ignores, so the result is "" and not an
  // error.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string zstd(std::string_view plain) {
  // ZSTD_compressBound gives the worst-case size, so the output always has room; the resize then
  // trims it to the bytes written.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  out.resize(
      ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
  return out;
}

bool file_exists(const std::string& path) {
  // symlink_status does not follow links, so a dangling symbolic link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::optional<std::vector<std::string>>& env,
                           const std::string& cwd) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of this child and others started later. A stray
  // write end held elsewhere would keep wait() from seeing the end of output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // File actions run before the exec, so a relative program path containing a slash is resolved
  // from `cwd`. An empty `cwd` keeps the current directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Sanitizer options pass into a replaced environment too, so that a
  // sanitized child reports, and fails, the way the test binary does.
  std::vector<std::string> sanitizer_env;
  for (const char* name :
       {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      sanitizer_env.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  // No `env` means the child inherits `environ`; an empty one means it gets nothing but the
  // sanitizer options.
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    for (const auto& e : sanitizer_env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }

  // Default actions and no blocked signals, whatever this process inherited
  // (a background job ignores SIGINT): as a parent tool would start it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets above take effect only with these flags.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(&pid_, argv.at(0).c_str(), &actions, &attr, args.data(),
                        env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or reads would never reach the end of output after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot spawn " + argv[0]);
  }
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  // wait() sets pid_ to -1, so a child already reaped is not signalled again, when its number
  // might belong to another process.
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  wait();
}

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    // Reads arrive in chunks that ignore line ends: from "ab\ncd" this returns "ab" and keeps "cd"
    // for the next call or for wait().
    if (size_t nl = unread_.find('\n'); nl != std::string::npos) {
      std::string line = unread_.substr(0, nl);
      unread_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = out_ < 0 ? 0 : read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line is not returned here; it stays in unread_, and wait() puts it in the
    // result.
    if (n <= 0) return std::nullopt;
    unread_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::close_output() {
  if (out_ >= 0) close(out_);
  // The -1 tells read_line and wait() that the stream is gone. Text already buffered in unread_ is
  // kept.
  out_ = -1;
}

ProcessResult ChildProcess::wait() {
  ProcessResult result;
  result.out = std::move(unread_);
  // Both streams are polled together because a child blocked on one full pipe would never finish
  // the other. poll skips entries whose descriptor is negative, which is how a closed stream drops
  // out.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = (out_ >= 0) + (err_ >= 0);
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // The end of a pipe may be reported as POLLHUP without POLLIN, so both lead to a read.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  out_ = err_ = -1;
  int status;
  waitpid(std::exchange(pid_, -1), &status, 0);
  // An exit code of 3 gives 3, while death by SIGKILL (9) gives 137, as shells report it.
  result.exit_status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void ChildProcess::send_signal(int sig) {
  // kill treats zero and negative ids as groups of processes, and -1 as every process it may
  // signal, so a cleared pid_ must not get through.
  ASSERT_GT(pid_, 0);
  ASSERT_EQ(kill(pid_, sig), 0);
}

Tmpfs::Tmpfs(std::string dir, const std::string& options)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  // A refused mount is not an error: mounted_ stays false and `dir_` remains an ordinary
  // directory.
  mounted_ = run_process({"mount", "-t", "tmpfs", "-o", options, "tmpfs", dir_})
                 .exit_status == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted_) run_process({"umount", dir_});
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
    throw std::runtime_error("getrlimit failed");
  }
  old_soft_ = limit.rlim_cur;
  // The signal is ignored before the limit drops, so no write by this process can meet the new
  // limit while SIGXFSZ would still kill it.
  old_handler_ = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes, since an unprivileged process can raise that again but not a
  // lowered hard limit.
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    throw std::runtime_error("setrlimit failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit;
  // Reading the limits afresh leaves the hard limit as it is. The soft limit goes back before the
  // handler, the reverse of the constructor's order.
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_soft_;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, old_handler_);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env,
                          const std::string& cwd) {
  return ChildProcess(argv, env, cwd).wait();
}

ProcessResult run_downloader(const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::string& cwd) {
  std::vector<std::string> argv = {AD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Passing the vector always engages the optional, so the default empty `env` gives a clean
  // environment, not an inherited one.
  return run_process(argv, env, cwd);
}

std::vector<std::vector<size_t>> cut_patterns(size_t n, size_t stride) {
  std::vector<std::vector<size_t>> patterns;
  // For n = 3 and stride 1 this gives {0}, {1}, {2} and {3}, and the single-byte pattern below is
  // {1, 2}. Cuts at 0 and n make one piece empty. `stride` must not be 0, or the loop would not
  // end.
  for (size_t k = 0; k <= n; k += stride) patterns.push_back({k});
  std::vector<size_t> bytes;
  for (size_t k = 1; k < n; ++k) bytes.push_back(k);
  patterns.push_back(bytes);
  for (size_t most : {7, 300, 20'000}) {
    // Seeding with the run limit repeats the same cuts in each run. The raw generator output is
    // fixed by the C++ standard, while that of the library distributions is not. Steps range from
    // 1 to `most`.
    std::mt19937 random(static_cast<uint32_t>(most));
    std::vector<size_t> cuts;
    for (size_t k = 1 + random() % most; k < n; k += 1 + random() % most) {
      cuts.push_back(k);
    }
    patterns.push_back(cuts);
  }
  return patterns;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // `start` is just past the last newline, so it equals the size only if nothing follows.
  // "a\n\nb\n" gives "a", "" and "b"; an empty text passes and gives no lines.
  EXPECT_EQ(start, text.size()) << "output does not end with a newline";
  return out;
}

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  if (!file_exists(dir)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // is_directory follows links, so the second test is what keeps a link to a directory in the
    // list.
    if (!entry.is_directory() || entry.is_symlink()) {
      out.push_back(std::filesystem::relative(entry.path(), dir));
    }
  }
  // Directory iteration has no defined order, so sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> tar_members(const std::string& path) {
  return tar_members(std::vector<std::string>{path}).at(0);
}

std::vector<std::map<std::string, std::string>> tar_members(
    const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {"python3",
                                   std::string(AD_TESTS_DIR) + "/tar_list.py"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  ProcessResult listed = run_process(argv);
  if (listed.exit_status != 0) {
    ADD_FAILURE() << "cannot list " << ::testing::PrintToString(paths) << ": "
                  << listed.err;
  }
  // Sized by `paths` before any parsing, so there is one map per path even after a failure, and
  // the single-path overload can rely on at(0).
  std::vector<std::map<std::string, std::string>> archives(paths.size());
  size_t archive = 0;
  for (const std::string& line : split_lines(listed.out)) {
    // An empty line between two archives' members.
    if (line.empty()) {
      ++archive;
      continue;
    }
    // name, type, mode, uid, gid, mtime, size, bytes in hex
    std::string name = line.substr(0, line.find('\t'));
    std::string hex = line.substr(line.rfind('\t') + 1);
    std::string bytes;
    // Each pair of digits is one byte: "4142" becomes "AB". An empty field gives no bytes.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    // When a name occurs twice in an archive, the later member replaces the earlier one.
    if (archive < archives.size()) archives[archive][name] = bytes;
  }
  return archives;
}

DownloadItem make_item(std::string name, std::string bytes) {
  return DownloadItem{std::move(name), Buffer(std::move(bytes))};
}

std::string ustar_header(std::string_view name, std::string_view size) {
  std::string h(512, '\0');
  auto put = [&](size_t offset, size_t length, std::string_view value) {
    // As many bytes are replaced as are put in, so the block stays at 512 and the rest of a short
    // field keeps its NULs.
    h.replace(offset, std::min(length, value.size()), value.substr(0, length));
  };
  put(0, 100, name);
  put(100, 8, "0000644");
  put(108, 8, "0001750");
  put(116, 8, "0001750");
  put(124, 12, size);
  put(136, 12, "14536712700");
  // The tar format sums the header with the checksum field counted as eight blanks, so they must
  // be in place before the loop.
  put(148, 8, "        ");
  put(156, 1, "0");
  // The explicit length keeps the trailing NUL, which conversion from a plain literal would drop.
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  put(265, 32, "filer");
  put(297, 32, "filer");
  unsigned sum = 0;
  // Bytes are added as unsigned, so non-ASCII names count as positive values. The sum cannot
  // exceed 512 * 255 = 130560, octal 377000, which fits six digits.
  for (unsigned char c : h) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, 7, std::string_view(checksum, 7));  // six digits, NUL, blank
  return h;
}

std::array<char, 512> gnu_file_header(std::string_view stored, uint64_t size) {
  std::array<char, 512> b{};
  char* h = b.data();
  std::memcpy(h + 0, stored.data(), stored.size());  // name, up to 100
  std::memcpy(h + 100, "0000644", 8);                // mode, NUL included
  // uid (108) and gid (116) stay zero bytes.
  if (size < (uint64_t{1} << 33)) {
    std::snprintf(h + 124, 12, "%011llo",
                  static_cast<unsigned long long>(size));
  } else {
    // The high bit marks a base-256 number, stored big-endian in the last eight bytes of the
    // field. A size of 2^33 puts 2 in h[131] and leaves the other size bytes zero.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) {
      h[128 + i] = static_cast<char>(size >> (56 - 8 * i));
    }
  }
  std::memcpy(h + 136, "00000000000", 12);  // mtime, NUL included
  std::memset(h + 148, ' ', 8);             // checksum counted as spaces
  h[156] = '\0';                            // typeflag: regular file
  std::memcpy(h + 257, "ustar ", 6);
  h[263] = ' ';
  h[264] = '\0';
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Seven digits and a NUL fill all eight bytes, unlike ustar_header, which ends with a NUL and a
  // blank.
  std::snprintf(h + 148, 8, "%07o", sum);
  return b;
}

std::vector<TarMember> tar_reader_members(std::string bytes) {
  std::vector<TarMember> members;
  TarReader reader{Buffer(std::move(bytes))};
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of the archive, or a
    // member. After an error, the members read so far are still returned.
    Result<std::optional<TarMember>> next = reader.next();
    if (!next.ok()) {
      ADD_FAILURE() << next.error().joined();
      return members;
    }
    if (!*next) return members;
    members.push_back(std::move(**next));
  }
}

int pipe_without_reader() {
  // Without this, a write to the pipe would kill the test binary before it could see EPIPE. The
  // setting covers the whole process and outlasts this call.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  ::close(fds[0]);
  return fds[1];
}

}  // namespace ad::testing
