// The progress line through the built binary: on a terminal (a pseudo-
// terminal that `script` gives it) the line appears, is redrawn and is gone
// at the end, leaving the final report alone; with standard error a pipe,
// or VELMARIK_PROGRESS=false, nothing of it is written.

#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

const std::string kErase = "\r\033[K";

class AppProgressTest : public testing::ArchiveFixture {
 protected:
  AppProgressTest() {
    std::string manifest;
    std::map<std::string, std::string> delays;
    for (int i = 0; i < 4; ++i) {
      const std::string accession = "A" + std::to_string(i);
      const std::string path =
          "/" + std::string(kDate) + "/" + accession + ".sgml.zst";
      serve(path, zstd("<SGML>" + accession + "</SGML>"));
      // Slow enough for a few redraws.
      delays[path] = "delay=0.3";
      manifest += testing::job_record(accession);
    }
    script(delays);
    jobs_ = write_jobs(manifest);
  }

  // Runs the program on a terminal: what the terminal showed (standard
  // error; the events go to a file), and the exit status.
  testing::ProcessResult on_terminal(const std::string& out,
                                     const std::string& cap,
                                     std::vector<std::string> env = {}) {
    const std::string wrapper = work_ / "run.sh";
    testing::write_file(wrapper, "exec \"" + std::string(AD_BINARY) +
                                     "\" sgml \"" + jobs_ + "\" \"" + out +
                                     "\" 1 1 true " + cap + " >\"" + out +
                                     ".events\"\n");
    for (std::string& var : archive_env()) env.push_back(var);
    return testing::run_process(
        {"script", "-q", "-e", "-c", "sh " + wrapper, "/dev/null"}, env);
  }

  std::string jobs_;
};

TEST_F(AppProgressTest, OnATerminalTheLineComesAndGoes) {
  const std::string out = work_ / "out";
  testing::ProcessResult r = on_terminal(out, "none");
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(testing::split_lines(testing::read_file(out + ".events")).size(),
            4u);
  // Redrawn: each draw erases the last; the last erase leaves nothing.
  ASSERT_TRUE(r.out.starts_with(kErase + "0/4 filings")) << r.out;
  ASSERT_TRUE(r.out.ends_with(kErase)) << r.out;
  size_t draws = 0;
  bool counted_up = false;
  for (size_t at = r.out.find(kErase); at + kErase.size() < r.out.size();
       at = r.out.find(kErase, at + 1)) {
    ++draws;
    counted_up =
        counted_up || r.out.compare(at + kErase.size(), 11, "2/4 filings") == 0;
  }
  EXPECT_GE(draws, 3u) << r.out;
  EXPECT_TRUE(counted_up) << r.out;
}

TEST_F(AppProgressTest, TheFinalReportIsAllThatStays) {
  // A directory where the batch goes ends the run after the first filing.
  const std::string out = work_ / "fails";
  std::filesystem::create_directories(out + "/batch_000001.tar");
  testing::ProcessResult r = on_terminal(out, "1048576");
  EXPECT_EQ(r.exit_status, 1);
  const std::string report =
      "Error: renaming \"" + out + "/.partial-";  // the rest of its name
  const std::string cause =
      "\r\n\r\nCaused by:\r\n    Is a directory (os error "
      "21)\r\n";
  ASSERT_TRUE(r.out.ends_with(cause)) << r.out;
  EXPECT_NE(r.out.find(kErase + report), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b", r.out.find(kErase + report) + kErase.size()),
            std::string::npos)
      << r.out;
}

TEST_F(AppProgressTest, OffWithoutATerminalOrWhenSwitchedOff) {
  const std::string out = work_ / "off";
  testing::ProcessResult r =
      on_terminal(out, "none", {"VELMARIK_PROGRESS=false"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  // Standard error a pipe: not one byte.
  r = testing::run_process(
      {AD_BINARY, "sgml", jobs_, work_ / "piped", "1", "1", "true", "none"},
      archive_env());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::split_lines(r.out).size(), 4u);
}

}  // namespace
}  // namespace ad
