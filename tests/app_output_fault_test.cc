// Output faults through the built binary: a full disk, an output directory
// that cannot be written, a path in the way, standard output closed and an
// event reader that goes away. Each ends the run with status 1 and the exact
// report, prints no event after the failure, stores every document whole or
// not at all, and leaves the open tar batch with its end-of-archive.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>

#include "app_fixture.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

constexpr uint64_t kBigSize = 1 << 20;
// Room for the small documents and a batch of them, not for the big one.
constexpr int kDiskKib = 256;

enum class Fault {
  kFullDisk,
  kReadOnlyDir,
  kPathInTheWay,
  kStdoutClosed,
  kReaderGone,
};

class AppOutputFaultTest : public testing::ArchiveFixture {
 protected:
  AppOutputFaultTest() {
    for (const char* accession : {"A1", "A2"}) {
      serve(path(accession), zstd(document(accession)));
    }
    // Not zstd, so stored as fetched.
    serve(path("BIG"), document("BIG"));
  }

  static std::string path(const std::string& accession) {
    return std::string("/") + kDate + "/" + accession + ".sgml.zst";
  }

  static std::string document(const std::string& accession) {
    if (accession != "BIG") return "<SGML>" + accession + "</SGML>";
    std::string big;
    for (uint64_t i = 0; i < kBigSize; ++i) big += char('a' + i * 7 % 26);
    return big;
  }
};

TEST_F(AppOutputFaultTest, EndsTheRunWithTheReportAndAClosedBatch) {
  // One job at a time, in manifest order: A1, then BIG, then A2.
  const std::string jobs =
      write_jobs(testing::job_record("A1") + testing::job_record("BIG") +
                 testing::job_record("A2"));
  // The report: "Error: {outer}", then {cause} under "Caused by:" when
  // there is an outer message, which names the file ("OUT" stands for the
  // output directory, ".partial-TOKEN-N" for any hidden file's name).
  struct Case {
    std::string name;
    Fault fault;
    std::string cap;
    std::string outer;
    std::string cause;  // empty: the full disk's, which depends on the way
    std::vector<std::string> events = {};  // jobs whose events were printed
    std::vector<std::string> stored = {};  // documents stored whole
    // Documents that may be stored too, whole if at all.
    std::vector<std::string> maybe = {};
  };
  const std::string closed = "Bad file descriptor (os error 9)";
  const std::string gone = "Broken pipe (os error 32)";
  const std::string read_only = "Read-only file system (os error 30)";
  const std::string lock = "taking a lock file in \"OUT\"";
  const Case cases[] = {
      // BIG leaves no trace: neither a torn file nor a torn entry.
      {"full disk",
       Fault::kFullDisk,
       "none",
       "writing \"OUT/2024-01-02/BIG.sgml\"",
       "",
       {"A1"},
       {"A1"}},
      {"full disk",
       Fault::kFullDisk,
       "10485760",
       "writing \"OUT/batch_000001.tar\"",
       "",
       {"A1"},
       {"A1"}},
      // Start-up takes the lock file there.
      {"read-only output directory", Fault::kReadOnlyDir, "none", lock,
       read_only},
      {"read-only output directory", Fault::kReadOnlyDir, "10485760", lock,
       read_only},
      // A directory where the batch goes. (A file where a document's
      // directory goes fails that filing alone: DriverTest.)
      {"path in the way", Fault::kPathInTheWay, "10485760",
       "renaming \"OUT/.partial-TOKEN-N\" to \"OUT/batch_000001.tar\"",
       "Is a directory (os error 21)"},
      // The first document is stored before its event fails.
      {"standard output closed",
       Fault::kStdoutClosed,
       "none",
       "",
       closed,
       {},
       {"A1"}},
      {"standard output closed",
       Fault::kStdoutClosed,
       "10485760",
       "",
       closed,
       {},
       {"A1"}},
      // The reader leaves after the first event, while BIG is held back.
      // A2 starts when BIG finishes, and may finish in time to be stored
      // in BIG's group.
      {"event reader gone",
       Fault::kReaderGone,
       "none",
       "",
       gone,
       {"A1"},
       {"A1", "BIG"},
       {"A2"}},
      {"event reader gone",
       Fault::kReaderGone,
       "10485760",
       "",
       gone,
       {"A1"},
       {"A1", "BIG"},
       {"A2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", TAR_MAX_BYTES " + c.cap);
    const std::string out = work_ / (std::to_string(&c - cases) + "-out");
    const bool tar = c.cap != "none";
    std::vector<std::string> argv = {AD_BINARY, "sgml", jobs,   out,
                                     "1",       "1",    "true", c.cap};
    std::string cause = c.cause;
    std::optional<testing::Tmpfs> disk;
    script({});
    switch (c.fault) {
      case Fault::kFullDisk:
        disk.emplace(out, "size=" + std::to_string(kDiskKib) + "k");
        if (disk->mounted()) {
          std::cout << "[ full disk ] a " << kDiskKib << " KiB tmpfs\n";
          cause = "No space left on device (os error 28)";
        } else {
          // Without mount rights, a file size limit makes writes fail.
          std::cout << "[ full disk ] no tmpfs; a file size limit instead\n";
          argv.insert(argv.begin(),
                      {"bash", "-c",
                       "trap '' XFSZ; ulimit -f " + std::to_string(kDiskKib) +
                           "; exec \"$0\" \"$@\""});
          cause = "File too large (os error 27)";
        }
        break;
      case Fault::kReadOnlyDir:
        disk.emplace(out, "ro,size=64k");
        if (!disk->mounted()) {
          std::cout << "[ read-only ] cannot mount; case skipped\n";
          continue;
        }
        break;
      case Fault::kPathInTheWay:
        std::filesystem::create_directories(out + "/batch_000001.tar");
        break;
      case Fault::kStdoutClosed:
        argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >&-"});
        break;
      case Fault::kReaderGone:
        // A hold of this case's own: the last case's release lasts.
        script({{path("BIG"), "hold=" + std::to_string(&c - cases)}});
        break;
    }

    testing::ChildProcess child(argv, archive_env());
    std::string events;
    if (c.fault == Fault::kReaderGone) {
      auto first = child.read_line();
      ASSERT_TRUE(first.has_value());
      events = *first + "\n";
      child.close_output();
      testing::release_held_requests(server_, std::to_string(&c - cases));
    }
    testing::ProcessResult r = child.wait();
    events += r.out;
    EXPECT_EQ(r.exit_status, 1);
    std::string outer = c.outer;
    for (size_t at; (at = outer.find("OUT")) != std::string::npos;) {
      outer.replace(at, 3, out);
    }
    EXPECT_EQ(
        std::regex_replace(r.err,
                           std::regex(R"(\.partial-[0-9]+-[0-9a-f]{8}-[0-9]+)"),
                           ".partial-TOKEN-N"),
        outer.empty() ? testing::report(cause) : testing::report(outer, cause));

    const std::string batch = out + "/batch_000001.tar";
    std::string expected_events;
    for (const std::string& accession : c.events) {
      std::string where =
          tar ? batch : out + "/" + kDate + "/" + accession + ".sgml";
      expected_events += testing::complete_event({where});
    }
    EXPECT_EQ(events, expected_events);

    if (c.fault == Fault::kPathInTheWay) {
      EXPECT_EQ(testing::files_under(out), std::vector<std::string>{});
      continue;
    }
    std::vector<std::string> stored = c.stored;
    for (const std::string& accession : c.maybe) {
      const std::string name = std::string(kDate) + "/" + accession + ".sgml";
      if (tar ? testing::file_exists(batch) &&
                    testing::tar_members(batch).contains(name)
              : testing::file_exists(out + "/" + name)) {
        stored.push_back(accession);
      }
    }
    if (!tar) {
      // Hidden files included: none stays behind.
      std::vector<std::string> files;
      for (const std::string& accession : stored) {
        std::string name = std::string(kDate) + "/" + accession + ".sgml";
        files.push_back(name);
        EXPECT_EQ(testing::read_file(out + "/" + name), document(accession));
      }
      std::sort(files.begin(), files.end());
      EXPECT_EQ(testing::files_under(out), files);
      continue;
    }
    if (stored.empty()) {
      EXPECT_EQ(testing::files_under(out), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(testing::files_under(out),
              std::vector<std::string>{"batch_000001.tar"});
    std::string bytes = testing::read_file(batch);
    ASSERT_GE(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
    std::map<std::string, std::string> members;
    for (const std::string& accession : stored) {
      members[std::string(kDate) + "/" + accession + ".sgml"] =
          document(accession);
    }
    EXPECT_EQ(testing::tar_members(batch), members);
  }
}

}  // namespace
}  // namespace ad
