/*
 * Gives fuzz targets a check that stops the process, a scratch directory and a reference UTF-8
 * validator. Failed setup goes through the same require as a broken invariant. The scratch path
 * leads through a pinned descriptor, while the directory's real name stays in made_dir for removal
 * at exit.
 */
#include "fuzz_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

int pin_fd(int fd) {
  // A negative fd is passed on as -1, so callers may hand in the result of open unchecked. The
  // original is closed only after the copy succeeded.
  const int pinned = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 100);
  require(pinned >= 0 && close(fd) == 0,
          "cannot move a descriptor to a fixed number");
  return pinned;
}

namespace {

// The directory that scratch_dir made, for removal at exit.
char made_dir[4096];

void remove_scratch_dir() {
  empty_dir(made_dir);
  rmdir(made_dir);
}

// Without coverage: the lengths and bytes that it meets differ between
// machines.
__attribute__((no_sanitize("coverage"))) std::string make_scratch_dir() {
  const char* root = std::getenv("TMPDIR");
  const int n = std::snprintf(made_dir, sizeof made_dir, "%s/fuzz.XXXXXX",
                              root ? root : "/dev/shm");
  // snprintf returns the length it needed, so the comparison catches a cut-off path. mkdtemp then
  // writes the final name into made_dir.
  require(n > 0 && static_cast<size_t>(n) < sizeof made_dir &&
              mkdtemp(made_dir) != nullptr,
          "cannot make a scratch directory");
  std::atexit(remove_scratch_dir);
  // This descriptor stays open, since the returned path works only through it.
  const int fd = pin_fd(open(made_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

const std::string& scratch_dir() {
  static const std::string path = make_scratch_dir();
  return path;
}

void empty_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  require(d != nullptr, "cannot list a scratch directory");
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

std::optional<Utf8Fault> utf8_fault(std::string_view text) {
  const size_t n = text.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      // No sequence starts with 80 to C1 or F5 to FF.
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k == n) return Utf8Fault{i, std::nullopt};
      const unsigned char c = byte(i + k);
      const bool ok = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
      // k counts the bytes accepted so far: E2 82 41 gives length 2, E0 80 gives 1, and a text
      // ending after E2 82 gives none.
      if (!ok) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace fuzz
