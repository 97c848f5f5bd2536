#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ad {

/// What a run has done so far, kept by the driver for whoever shows it.
/// Plain counters, read and written on the driver's thread only.
struct RunCounters {
  uint64_t total = 0;      // filings of the manifest
  uint64_t done = 0;       // filings whose event is printed
  uint64_t failed = 0;     // of those, error events
  uint64_t in_flight = 0;  // filings started and not yet finished
  uint64_t documents = 0;  // documents of complete events
  uint64_t bytes = 0;      // their bytes
  uint64_t missing = 0;    // filings whose event is printed as missing
};

/// The status line for `counters` after `elapsed`, with the rates of the
/// last few seconds, e.g. "1,204/10,000 filings, 3 failed, 64 in flight |
/// 310 docs/s, 12.4 MB/s | 0:01:23, ETA 0:07:41", cut to `width` columns
/// (at least 1). Pure; any thread.
std::string progress_line(const RunCounters& counters, double docs_per_second,
                          double bytes_per_second,
                          std::chrono::steady_clock::duration elapsed,
                          size_t width);

/// A status line on a terminal, redrawn at most 4 times a second from the
/// driver's counters until finish() erases it, so that whatever comes after
/// (the final report) is all that stays.
///
/// Lives on the driver's executor; `counters` must outlive it. Writes to
/// `fd` (standard error), which it does not own; write errors are ignored,
/// as a status line is no output. Not synchronised: the driver's thread.
class ProgressDisplay {
 public:
  /// Starts drawing at once.
  ProgressDisplay(boost::asio::any_io_executor ex, int fd,
                  const RunCounters& counters);
  /// Erases the line, as finish() does.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  /// Stops redrawing and erases the line. Later calls do nothing.
  void finish();

 private:
  struct State;
  // Holds the state, not the display: it may resume once more after the
  // display is gone, and then sees that it stopped.
  static boost::asio::awaitable<void> redraw(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace ad
