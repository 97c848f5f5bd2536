/*
 * Keeps one line of text up to date on a terminal while a run goes on. A coroutine draws, waits on
 * a timer and draws again; each drawing samples the caller's counters, derives rates from the
 * samples kept so far and formats the line. The coroutine and the display share one state object,
 * whose stop flag ends the loop. Finishing sets that flag, wakes the timer and erases the line,
 * and the destructor does the same.
 */
#include "run/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>

#include "base/fs.h"

namespace ad {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// Rates are taken over about this long, so that they follow the run.
constexpr auto kRateWindow = std::chrono::seconds(5);
// Carriage return, then erase to the end of the line.
constexpr std::string_view kErase = "\r\033[K";

// 1234567 as "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 1234567 before index 1 (six
    // left) and index 4 (three left). The test on i keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Drops the fraction and lets the hours grow without padding: 3725.9 gives "1:02:05". Needs a
// value that is not negative, as the cast to unsigned is undefined below that.
std::string clock_time(double seconds) {
  const auto s = static_cast<uint64_t>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60),
                static_cast<unsigned long long>(s % 60));
  return text;
}

// Asked anew for each drawing, so a resized window is followed. Falls back to 80 when the
// descriptor is no terminal or reports no columns.
size_t terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

std::string progress_line(const RunCounters& c, double docs_per_second,
                          double bytes_per_second, Clock::duration elapsed,
                          size_t width) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string eta = "--:--";
  // Uses the average since the start, not the recent rates: 100 of 400 done after 60 s gives 0.6 s
  // each, so 0:03:00 for the other 300. The checks prevent a division by zero and an unsigned
  // wrap.
  if (c.done > 0 && c.done <= c.total) {
    eta = clock_time(seconds / static_cast<double>(c.done) *
                     static_cast<double>(c.total - c.done));
  }
  char rates[64];
  std::snprintf(rates, sizeof rates, "%.0f docs/s, %.1f MB/s", docs_per_second,
                bytes_per_second / 1e6);
  std::string line = grouped(c.done) + "/" + grouped(c.total) + " filings, " +
                     grouped(c.failed) + " failed, " + grouped(c.in_flight) +
                     " in flight | " + rates + " | " + clock_time(seconds) +
                     ", ETA " + eta;
  // One column short of the width: a line that fills it wraps on some
  // terminals, and the next redraw would leave it behind.
  if (line.size() >= width) line.resize(width > 1 ? width - 1 : 0);
  return line;
}

struct ProgressDisplay::State {
  State(asio::any_io_executor ex, int fd, const RunCounters& counters)
      : fd(fd), counters(&counters), timer(ex), start(Clock::now()) {}

  void draw() {
    const Clock::time_point now = Clock::now();
    samples.push_back({now, counters->documents, counters->bytes});
    // Drops the oldest sample only while the next one is old enough too, so the span stays at or
    // just over the window once the run is that long.
    while (samples.size() > 2 && now - samples[1].at >= kRateWindow) {
      samples.pop_front();
    }
    const Sample& first = samples.front();
    const double span = std::chrono::duration<double>(now - first.at).count();
    // The first drawing has a single sample and so no span; it shows zero rates.
    const double docs =
        span > 0 ? (counters->documents - first.documents) / span : 0;
    const double bytes = span > 0 ? (counters->bytes - first.bytes) / span : 0;
    std::string text(kErase);
    text +=
        progress_line(*counters, docs, bytes, now - start, terminal_width(fd));
    static_cast<void>(write_all(fd, text));
  }

  struct Sample {
    Clock::time_point at;
    uint64_t documents;
    uint64_t bytes;
  };

  int fd;
  const RunCounters* counters;
  asio::steady_timer timer;
  Clock::time_point start;
  std::deque<Sample> samples;
  bool stopped = false;
};

asio::awaitable<void> ProgressDisplay::redraw(std::shared_ptr<State> state) {
  while (!state->stopped) {
    state->draw();
    state->timer.expires_after(kRedrawEvery);
    // As a tuple, a cancelled wait comes back as a value instead of an exception, and the loop
    // goes on to test the flag.
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

ProgressDisplay::ProgressDisplay(asio::any_io_executor ex, int fd,
                                 const RunCounters& counters)
    : state_(std::make_shared<State>(ex, fd, counters)) {
  asio::co_spawn(ex, redraw(state_), asio::detached);
}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::finish() {
  if (state_->stopped) return;
  // The flag is what ends the loop; cancelling only cuts the wait short, and does nothing to a
  // wait that has already expired.
  state_->stopped = true;
  state_->timer.cancel();
  static_cast<void>(write_all(state_->fd, kErase));
}

}  // namespace ad
