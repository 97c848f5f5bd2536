#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ad {

/// Prints the run's events, one compact JSON object per line, on a file
/// descriptor (standard output in a run, a pipe or file in tests).
///
/// Each event is written whole and at once, so the parent sees it as soon as
/// the job ends. Keys come in byte order;
/// strings use the standard JSON escapes, and bytes that are not UTF-8 are
/// shown as U+FFFD. The writer does not own the descriptor. Owned by the
/// driver alone; not synchronised. A write failure (a closed pipe included)
/// is returned as the OS error and the run must end on it.
class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}

  /// {"paths":[...],"type":"complete"}
  Status complete(const std::vector<std::string>& paths);
  /// {"message":"{label}: {chain joined by ": "}","type":"error"}
  Status error(std::string_view label, const Error& error);
  /// {"message":"XBRL object not found: {label}","type":"missing"}
  Status missing(std::string_view label);

 private:
  Status emit(std::string line);

  int fd_;
};

}  // namespace ad
