// Interruption through the built binary: a termination signal arrives while
// one filing waits on a server that never answers. The program ends by that
// very signal, every "complete" event it printed names bytes that are whole
// on disk, every batch reads to its end with GNU tar and Python's tarfile,
// and no document is torn or half stored.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "app_fixture.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

std::string document(const std::string& accession) {
  // Larger than a page, so that an entry is more than one write's worth.
  std::string body;
  while (body.size() < 20000) body += "<SGML>" + accession + "</SGML>\n";
  return body;
}

class AppInterruptTest : public testing::ArchiveFixture {
 protected:
  AppInterruptTest() {
    for (const char* accession : {"A1", "A2", "A3", "HOLD"}) {
      serve(object(accession), zstd(document(accession)));
    }
    // Nothing ever releases the held request.
    script({{object("HOLD"), "hold=1"}});
  }

  static std::string object(const std::string& accession) {
    return std::string("/") + kDate + "/" + accession + ".sgml.zst";
  }

  bool requested(const std::string& accession) const {
    for (const auto& request : server_.requests()) {
      if (request.at("path").as_string() == object(accession)) return true;
    }
    return false;
  }
};

TEST_F(AppInterruptTest, EndsByTheSignalWithWholeOutput) {
  // One filing at a time: A1 and A2 finish, HOLD waits for ever, A3 is next.
  const std::string jobs =
      write_jobs(testing::job_record("A1") + testing::job_record("A2") +
                 testing::job_record("HOLD") + testing::job_record("A3"));
  const std::vector<std::string> done = {"A1", "A2"};
  for (const char* cap : {"none", "10485760"}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", TAR_MAX_BYTES " + cap);
      const bool tar = std::string(cap) != "none";
      const std::string out =
          work_ / (std::string(cap) + "-" + std::to_string(sig) + "-out");
      const std::string batch = out + "/batch_000001.tar";
      testing::ChildProcess child(
          {AD_BINARY, "sgml", jobs, out, "1", "1", "true", cap}, archive_env());
      for (const std::string& accession : done) {
        const std::string path =
            tar ? batch : out + "/" + kDate + "/" + accession + ".sgml";
        EXPECT_EQ(child.read_line().value_or("") + "\n",
                  testing::complete_event({path}));
      }
      child.send_signal(sig);
      testing::ProcessResult r = child.wait();
      EXPECT_EQ(r.exit_status, 128 + sig) << r.err;
      EXPECT_EQ(r.out, "");  // the held filing is dropped without an event
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(requested("A3"));  // no filing starts after the signal

      // SIGKILL leaves the run's lock file, unlocked: the next run into
      // the same directory removes it.
      std::vector<std::string> left = testing::files_under(out);
      if (sig == SIGKILL) {
        EXPECT_EQ(std::erase_if(left,
                                [](const std::string& name) {
                                  return name.starts_with(".lock-");
                                }),
                  1u);
      }
      std::map<std::string, std::string> stored;
      for (const std::string& accession : done) {
        stored[std::string(kDate) + "/" + accession + ".sgml"] =
            document(accession);
      }
      if (!tar) {
        // Whole documents and nothing else, hidden files included.
        std::vector<std::string> files;
        for (const auto& [name, bytes] : stored) {
          files.push_back(name);
          EXPECT_EQ(testing::read_file(out + "/" + name), bytes) << name;
        }
        EXPECT_EQ(left, files);
        continue;
      }
      EXPECT_EQ(left, std::vector<std::string>{"batch_000001.tar"});
      auto listing = testing::run_process({"tar", "-tf", batch});
      EXPECT_EQ(listing.exit_status, 0);
      EXPECT_EQ(listing.err, "");
      EXPECT_EQ(listing.out, "2024-01-02/A1.sgml\n2024-01-02/A2.sgml\n");
      EXPECT_EQ(testing::tar_members(batch), stored);
      // The batch ends with its end-of-archive, even after SIGKILL: it has
      // one after every entry.
      const std::string bytes = testing::read_file(batch);
      uint64_t size = 1024;
      for (const auto& [name, body] : stored) {
        size += 512 + (body.size() + 511) / 512 * 512;
      }
      ASSERT_EQ(bytes.size(), size);
      EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
    }
  }
}

TEST_F(AppInterruptTest, SignalsIgnoredByTheParentStayIgnored) {
  const std::string jobs =
      write_jobs(testing::job_record("A1") + testing::job_record("HOLD"));
  const std::string out = work_ / "out";
  // As nohup leaves it: SIGHUP ignored across exec.
  testing::ChildProcess child(
      {"sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", AD_BINARY, "sgml", jobs,
       out, "1", "1", "true", "none"},
      archive_env());
  const std::string d = out + "/" + kDate + "/";
  EXPECT_EQ(child.read_line().value_or("") + "\n",
            testing::complete_event({d + "A1.sgml"}));
  child.send_signal(SIGHUP);
  testing::release_held_requests(server_);
  testing::ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, testing::complete_event({d + "HOLD.sgml"}));
  EXPECT_EQ(testing::read_file(d + "HOLD.sgml"), document("HOLD"));
}

TEST_F(AppInterruptTest, ASignalWhileTheLastDocumentIsStoredIsNotLost) {
  // A last document of 64 MiB from a small object; strace sends the signal
  // as the program enters the write of that document, its first pwritev.
  std::string big;
  while (big.size() < (64u << 20)) big += document("BIG");
  serve(object("BIG"), zstd(big));
  const std::string jobs = write_jobs(testing::job_record("BIG"));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = work_ / ("out-" + std::to_string(sig));
    testing::ProcessResult r = testing::run_process(
        {"strace", "-f", "-o", "/dev/null", "-e", "trace=pwritev", "-e",
         std::string("inject=pwritev:signal=") + sigabbrev_np(sig) + ":when=1",
         AD_BINARY, "sgml", jobs, out, "1", "1", "true", "none"},
        archive_env());
    // The filing is stored and its event printed, then the run ends by the
    // signal.
    const std::string path = out + "/" + kDate + "/BIG.sgml";
    EXPECT_EQ(r.out, testing::complete_event({path}));
    EXPECT_EQ(r.exit_status, 128 + sig) << r.err;
    EXPECT_EQ(testing::read_file(path), big);
  }
}

}  // namespace
}  // namespace ad
