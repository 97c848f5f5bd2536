#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

/// Stops the run with `what` on standard error when `ok` is false; libFuzzer
/// then keeps the input as a crash.
void require(bool ok, const char* what);

/// Moves descriptor `fd` to the lowest free number from 100 on and returns
/// it, so that a path through /proc/self/fd is the same on every machine
/// whatever descriptors the process inherited: the length and bytes of a
/// path reach the code under test. Stops the run when `fd` is negative or
/// cannot move.
int pin_fd(int fd);

/// An empty directory of this process, made on first use under TMPDIR, or
/// /dev/shm (memory) where TMPDIR is not set, and removed at exit. The path
/// returned goes through a pinned descriptor (pin_fd), and the code that
/// reads the environment and makes the directory carries no coverage, so
/// that neither the environment nor the name that mkdtemp picks steers the
/// search. Stops the run when it cannot make it.
const std::string& scratch_dir();

/// Removes the files in directory `dir`. Stops the run when it cannot list
/// it.
void empty_dir(const std::string& dir);

/// Where the first UTF-8 fault of `text` lies: `index` is the number of valid
/// bytes before it, `length` the bytes of the bad sequence that could still
/// begin a valid one (1 to 3), or none when the text ends inside a sequence.
struct Utf8Fault {
  size_t index;
  std::optional<size_t> length;
};

/// The first UTF-8 fault of `text`, or none when it is all valid. Written
/// from the Unicode tables alone, as a reference for the code under test.
std::optional<Utf8Fault> utf8_fault(std::string_view text);

}  // namespace fuzz
