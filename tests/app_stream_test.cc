// Whole runs in which large bodies are streamed: the same events and the
// same files as when every body is held whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "app_fixture.h"
#include "tar_samples.h"
#include "zstd_samples.h"

namespace ad {
namespace {

using testing::zstd;

// What a run leaves: its exit status, its events in a stable order (numbers
// in budget messages masked: a streamed document outgrows the budget at
// another count), and every file under the output directory.
struct RunResult {
  int status;
  std::vector<std::string> events;
  std::map<std::string, std::string> files;
};

class AppStreamTest : public testing::ArchiveFixture {
 protected:
  AppStreamTest() {
    text_ = testing::filing_text(3 * 1024 * 1024);
    const std::string frames = zstd(text_.substr(0, 1000)) +
                               testing::skippable("meta") +
                               testing::compress_streaming(text_.substr(1000));
    // With a checksum, so that a flipped byte of the text is found too.
    std::string corrupt = testing::compress(text_, true);
    corrupt[corrupt.size() / 2] ^= 0x55;
    serve("2024-01-02/FRAMES.sgml.zst", frames);
    serve("2024-01-02/PLAIN.sgml.zst", text_);
    serve("2024-01-02/CORRUPT.sgml.zst", corrupt);
    serve("2024-01-02/CUT.sgml.zst", frames);
    serve("2024-01-02/BOMB.sgml.zst",
          testing::compress_streaming(std::string(64 * 1024 * 1024, 'z')));
    // Frames that fuzzing found the two decoders to judge apart: empty parts
    // that decode to nothing; a window over 2 GiB in a frame holding less
    // than it records.
    serve("2024-01-02/EMPTY.sgml.zst", testing::empty_parts_frame());
    serve("2024-01-02/WIDE.sgml.zst", testing::wide_window_frame());
    member_ = zstd(text_);
    serve("2024-01-02/T.tar", std::string(512, 'h') + member_ + "tail");
    using testing::tar_member;
    serve("2024-01-02/S.tar",
          tar_member("S/metadata.json", "{}") +
              tar_member("S/main.htm.zst", member_) +
              tar_member("S/dir/", "", '5') +
              tar_member("S/small.txt.zst", zstd("small")) +
              tar_member("S/empty.txt.zst", testing::empty_parts_frame()) +
              testing::tar_end());
    serve("2024-01-02/BAD.tar", tar_member("BAD/a.htm.zst", member_) +
                                    tar_member("BAD/b.htm.zst", corrupt) +
                                    testing::tar_end());
    serve("2024-01-02/SCUT.tar",
          tar_member("SCUT/a.htm.zst", member_) + testing::tar_end());
    script({{"/2024-01-02/CUT.sgml.zst", "truncate=100000"},
            {"/2024-01-02/SCUT.tar", "truncate=300000"}});
  }

  RunResult run(const std::string& mode, const std::string& manifest,
                const std::string& decompress, const std::string& above) {
    testing::TempDir out;
    std::vector<std::string> env = archive_env();
    env.push_back("VELMARIK_MEMORY_BUDGET=16777216");
    if (!above.empty()) env.push_back("VELMARIK_STREAM_ABOVE=" + above);
    auto r = testing::run_downloader(
        {mode, write_jobs(manifest), out.path(), "4", "2", decompress, "none"},
        env);
    EXPECT_EQ(r.err, "");
    RunResult result{r.exit_status, {}, {}};
    const std::regex number("[0-9]+ bytes");
    for (const std::string& e : testing::split_lines(r.out)) {
      std::string masked = std::regex_replace(e, number, "N bytes");
      // The output directory differs from run to run.
      for (size_t at; (at = masked.find(out.path())) != std::string::npos;) {
        masked.replace(at, out.path().size(), "OUT");
      }
      result.events.push_back(masked);
    }
    std::sort(result.events.begin(), result.events.end());
    for (const std::string& path : testing::files_under(out.path())) {
      result.files[path] = testing::read_file(out / path);
    }
    return result;
  }

  std::string text_, member_;
};

TEST_F(AppStreamTest, StreamedRunsStoreWhatWholeRunsStore) {
  const std::string sgml =
      testing::job_record("FRAMES") + testing::job_record("PLAIN") +
      testing::job_record("CORRUPT") + testing::job_record("CUT") +
      testing::job_record("BOMB") + testing::job_record("EMPTY") +
      testing::job_record("WIDE");
  // Each job a name of its own: two filings storing one name would leave
  // whichever finished last.
  auto range = [&](uint64_t start, uint64_t end) {
    return ",\"start\":" + std::to_string(start) +
           ",\"end\":" + std::to_string(end) + ",\"filename\":\"d/m" +
           std::to_string(start) + ".htm.zst\"";
  };
  const std::string ranges =
      testing::job_record("T", range(512, 512 + member_.size())) +
      testing::job_record("T", range(511, 512 + member_.size()));
  struct Case {
    std::string mode, manifest, decompress;
  };
  const std::string submissions = testing::job_record("S") +
                                  testing::job_record("BAD") +
                                  testing::job_record("SCUT");
  const Case cases[] = {{"submission", submissions, "true"},
                        {"submission", submissions, "false"},
                        {"sgml", sgml, "true"},
                        {"sgml", sgml, "false"},
                        {"range", ranges, "true"},
                        {"range", ranges, "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.decompress);
    RunResult whole = run(c.mode, c.manifest, c.decompress, "");
    RunResult streamed = run(c.mode, c.manifest, c.decompress, "0");
    EXPECT_EQ(streamed.status, whole.status);
    EXPECT_EQ(streamed.events, whole.events);
    EXPECT_TRUE(streamed.files == whole.files);
    // Something was stored, and no hidden file stayed behind.
    EXPECT_FALSE(whole.files.empty());
    for (const auto& [path, bytes] : streamed.files) {
      EXPECT_EQ(path.find("/."), std::string::npos) << path;
    }
  }
}

}  // namespace
}  // namespace ad
