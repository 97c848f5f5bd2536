/*
 * Pins the exact text of the progress line, then drives a live display on an io_context and reads
 * back what it wrote. The first test is a table over the formatting call. The second shares one
 * set of counters between the display and a timer callback, and counts the erase sequences in the
 * output file to bound how often it drew.
 */
#include "run/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "test_util.h"

namespace ad {
namespace {

using std::chrono::seconds;

TEST(ProgressLineTest, Table) {
  struct Case {
    RunCounters counters;
    double docs, bytes;
    seconds elapsed;
    size_t width;
    std::string line;
  };
  // The ETA follows from filings done over elapsed time, not from docs/s: in the first case some
  // 8,796 are left at 1,204 per 83 s, about 606 s or 0:10:06.
  const Case cases[] = {
      {{10000, 1204, 3, 64, 1300, 52000000},
       310.4,
       12.44e6,
       seconds(83),
       200,
       "1,204/10,000 filings, 3 failed, 64 in flight | 310 docs/s, 12.4 MB/s "
       "| 0:01:23, ETA 0:10:06"},
      // Nothing done yet: no ETA.
      {{5, 0, 0, 5, 0, 0},
       0,
       0,
       seconds(0),
       200,
       "0/5 filings, 0 failed, 5 in flight | 0 docs/s, 0.0 MB/s | 0:00:00, "
       "ETA --:--"},
      // Done: nothing left.
      {{1234567, 1234567, 0, 0, 2, 9},
       0,
       0,
       seconds(3 * 3600 + 7),
       200,
       "1,234,567/1,234,567 filings, 0 failed, 0 in flight | 0 docs/s, 0.0 "
       "MB/s | 3:00:07, ETA 0:00:00"},
      // Cut one column short of a narrow terminal.
      {{5, 0, 0, 5, 0, 0}, 0, 0, seconds(0), 12, "0/5 filings"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_line(c.counters, c.docs, c.bytes, c.elapsed, c.width),
              c.line);
  }
}

// Draws at once, then at most every 250 ms, until finish() erases it.
TEST(ProgressDisplayTest, RedrawsUntilFinished) {
  testing::TempDir dir;
  const std::string path = dir / "status";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  boost::asio::io_context io;
  RunCounters counters{3, 0, 0, 3, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  ProgressDisplay display(io.get_executor(), fd, counters);
  boost::asio::steady_timer later(io, std::chrono::milliseconds(600));
  later.async_wait([&](auto) {
    // The count changes just before finish(), yet the text must still end in the unknown ETA of
    // 0/3, so finish() erases without a last draw.
    counters.done = 3;
    display.finish();
    display.finish();  // once is enough
  });
  // Returns only when nothing is pending, so finish() must leave the display no wait on this
  // executor.
  io.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  const std::string text = testing::read_file(path);
  const std::string erase = "\r\033[K";
  // Each draw begins with an erase; one more ends it all.
  size_t erases = 0;
  for (size_t at = text.find(erase); at != std::string::npos;
       at = text.find(erase, at + 1)) {
    ++erases;
  }
  EXPECT_GE(erases, 2u) << text;
  // At about 600 ms the quotient is 2, which allows three draws: one at once and two redraws.
  EXPECT_LE(erases - 1, 1 + elapsed / std::chrono::milliseconds(250)) << text;
  EXPECT_TRUE(text.starts_with(erase + "0/3 filings")) << text;
  EXPECT_TRUE(text.ends_with("ETA --:--" + erase)) << text;
}

}  // namespace
}  // namespace ad
