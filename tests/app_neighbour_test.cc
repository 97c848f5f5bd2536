// Whole runs in the company of other runs and of files that someone else
// put in the output: two live runs share an output directory, or nested
// ones, only where neither can undo what the other printed, and otherwise
// the later one refuses and names the other's lock file; files at the
// names a run reserves for itself neither stop it nor fool it; a run ended
// by a signal while a document streams removes its hidden file and lock
// file and still ends by that signal, whichever thread the signal reached;
// streaming into a directory on another file system stores what holding
// the document whole stores; a full disk's report names the file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app_fixture.h"

// A namespace of its own: the tests are compiled sixteen files to a unit.
namespace ad::neighbour {
namespace {

using testing::kDate;
using testing::zstd;

constexpr uint64_t kBigSize = 4 << 20;
// Where a streamed body stops until it is let go.
constexpr uint64_t kStallAt = 1 << 20;
// Bodies above this are streamed in the runs that stream.
const std::string kStreamAbove = "VELMARIK_STREAM_ABOVE=65536";

std::string small(const std::string& accession) {
  return "<SGML>" + accession + "</SGML>\n";
}

// Not zstd: stored as fetched.
std::string big() {
  std::string bytes;
  bytes.reserve(kBigSize);
  for (uint64_t i = 0; i < kBigSize; ++i) bytes += char('a' + i * 7 % 26);
  return bytes;
}

// The hidden files and lock files under `dir`, relative to it.
std::vector<std::string> hidden_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& f : testing::files_under(dir)) {
    const std::string name = std::filesystem::path(f).filename();
    if (name.starts_with(".partial-") || name.starts_with(".lock-")) {
      out.push_back(f);
    }
  }
  return out;
}

// Whether a hidden file with some bytes in it is right in `dir`.
bool streaming_into(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".partial-") &&
        e.is_regular_file() && e.file_size() > 0) {
      return true;
    }
  }
  return false;
}

// Waits for `ready`, looking every few milliseconds; false when a minute
// passed without it.
bool wait_until(const std::function<bool()>& ready) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `text` with every run token masked: ".lock-TOKEN", ".partial-TOKEN-N".
std::string masked(const std::string& text) {
  static const std::regex lock(R"(\.lock-[0-9]+-[0-9a-f]{8})");
  static const std::regex partial(R"(\.partial-[0-9]+-[0-9a-f]{8}-[0-9]+)");
  return std::regex_replace(std::regex_replace(text, lock, ".lock-TOKEN"),
                            partial, ".partial-TOKEN-N");
}

// `pattern` with each "{key}" replaced by its value.
std::string fill(std::string pattern,
                 const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    for (size_t at; (at = pattern.find(mark)) != std::string::npos;) {
      pattern.replace(at, mark.size(), value);
    }
  }
  return pattern;
}

// A thread of process `pid` other than its main one that does not block
// `sig`, or 0.
pid_t worker_thread(pid_t pid, int sig) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> tids;
  for (const auto& e : std::filesystem::directory_iterator(tasks)) {
    tids.push_back(std::stoi(e.path().filename()));
  }
  std::sort(tids.begin(), tids.end());
  for (pid_t tid : tids) {
    if (tid == pid) continue;
    std::ifstream status(tasks + "/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & (uint64_t{1} << (sig - 1))) == 0) return tid;
    }
  }
  return 0;
}

class AppNeighbourTest : public testing::ArchiveFixture {
 protected:
  AppNeighbourTest() {
    for (const char* accession : {"A1", "A2", "HOLD"}) {
      serve(object(accession), zstd(small(accession)));
    }
    serve(object("BIG"), big());
  }

  static std::string object(const std::string& accession) {
    return std::string("/") + kDate + "/" + accession + ".sgml.zst";
  }

  // A manifest of `accessions` in the work directory, named after them.
  std::string manifest(const std::vector<std::string>& accessions) {
    std::string lines, name = "jobs";
    for (const std::string& a : accessions) {
      lines += testing::job_record(a);
      name += "-" + a;
    }
    const std::string path = work_ / (name + ".jsonl");
    testing::write_file(path, lines);
    return path;
  }

  // The program storing `accessions` into `out`, one filing at a time.
  std::unique_ptr<testing::ChildProcess> start(
      const std::vector<std::string>& accessions, const std::string& out,
      const std::string& cap, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars = archive_env();
    vars.insert(vars.end(), env.begin(), env.end());
    return std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{AD_BINARY, "sgml", manifest(accessions), out,
                                 "1", "1", "true", cap},
        vars);
  }

  // Where a run into `out` with TAR_MAX_BYTES `cap` stores `accession`.
  static std::string stored_at(const std::string& out, const std::string& cap,
                               const std::string& accession) {
    return cap == "none" ? out + "/" + kDate + "/" + accession + ".sgml"
                         : out + "/batch_000001.tar";
  }

  // Expects the documents of `accessions` whole where a run into `out`
  // with `cap` stored them.
  static void expect_stored(
      const std::string& out, const std::string& cap,
      const std::vector<std::string>& accessions,
      const std::function<std::string(const std::string&)>& document = small) {
    if (cap == "none") {
      for (const std::string& a : accessions) {
        EXPECT_EQ(testing::read_file(stored_at(out, cap, a)), document(a)) << a;
      }
      return;
    }
    std::map<std::string, std::string> members;
    for (const std::string& a : accessions) {
      members[std::string(kDate) + "/" + a + ".sgml"] = document(a);
    }
    EXPECT_EQ(testing::tar_members(out + "/batch_000001.tar"), members);
  }
};

TEST_F(AppNeighbourTest, TwoLiveRunsShareOnlyWhereNeitherUndoesTheOther) {
  // The first run stores A1, then waits on HOLD, alive, holding its lock
  // file; the second stores A2 meanwhile, or refuses. Directories are
  // relative to the row's own; {row} is that directory as given, {real}
  // as the disk names it, in the messages.
  struct Row {
    std::string name;
    std::string first_cap, first_dir;
    std::string second_cap, second_dir;
    // The second run's report, the outer message then "|" and the cause
    // when it has one; "": it stores A2.
    std::string refusal = "";
  };
  const std::string tar = "1048576";
  const std::string rule =
      "; a run that writes tar batches shares its output directory with no "
      "other run";
  const Row rows[] = {
      {"plain files beside plain files", "none", "out", "none", "out"},
      {"tar beside tar", tar, "out", tar, "out",
       "another run is writing tar batches to \"{row}/out\" (lock file "
       "\"{row}/out/.lock-TOKEN\")" +
           rule},
      {"plain files beside tar", tar, "out", "none", "out",
       "another run is writing tar batches to \"{row}/out\" (lock file "
       "\"{row}/out/.lock-TOKEN\")" +
           rule},
      {"tar beside plain files", "none", "out", tar, "out",
       "another run is writing plain files to \"{row}/out\" (lock file "
       "\"{row}/out/.lock-TOKEN\")" +
           rule},
      // A plain-file run may store documents anywhere below its output
      // directory.
      {"tar inside plain files", "none", "out", tar, "out/sub",
       "another run is writing plain files under \"{real}/out\", which "
       "holds \"{row}/out/sub\" (lock file \"{real}/out/.lock-TOKEN\")" +
           rule},
      // A tar run writes at the top of its output directory alone.
      {"plain files inside tar", tar, "out", "none", "out/sub"},
      {"tar inside tar", tar, "out", tar, "out/sub"},
      {"plain files inside plain files", "none", "out", "none", "out/sub"},
      {"tar around plain files", "none", "out/sub", tar, "out"},
      // The second run finds the first's lock file where it would store
      // A2, and stops before it writes there.
      {"plain files around tar", tar, std::string("out/") + kDate, "none",
       "out",
       "writing \"{row}/out/2024-01-02/A2.sgml\"|another run is writing tar "
       "batches to \"{row}/out/2024-01-02\" (lock file "
       "\"{row}/out/2024-01-02/.lock-TOKEN\")" +
           rule},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = std::to_string(&row - rows);
    const std::string dir = work_ / ("pair-" + key);
    std::filesystem::create_directories(dir);
    script({{object("HOLD"), "hold=" + key}});
    const std::string first_out = dir + "/" + row.first_dir;
    const std::string second_out = dir + "/" + row.second_dir;
    auto first = start({"A1", "HOLD"}, first_out, row.first_cap);
    ASSERT_EQ(
        first->read_line().value_or("") + "\n",
        testing::complete_event({stored_at(first_out, row.first_cap, "A1")}));

    testing::ProcessResult second =
        start({"A2"}, second_out, row.second_cap)->wait();
    if (row.refusal.empty()) {
      EXPECT_EQ(second.exit_status, 0) << second.err;
      EXPECT_EQ(second.out, testing::complete_event(
                                {stored_at(second_out, row.second_cap, "A2")}));
      expect_stored(second_out, row.second_cap, {"A2"});
    } else {
      EXPECT_EQ(second.exit_status, 1);
      EXPECT_EQ(second.out, "");
      const std::string real = std::filesystem::canonical(dir);
      const std::string refusal =
          fill(row.refusal, {{"row", dir}, {"real", real}});
      const size_t bar = refusal.find('|');
      EXPECT_EQ(masked(second.err),
                bar == std::string::npos
                    ? testing::report(refusal)
                    : testing::report(refusal.substr(0, bar),
                                      refusal.substr(bar + 1)));
    }

    testing::release_held_requests(server_, key);
    testing::ProcessResult rest = first->wait();
    EXPECT_EQ(rest.exit_status, 0) << rest.err;
    EXPECT_EQ(rest.out, testing::complete_event(
                            {stored_at(first_out, row.first_cap, "HOLD")}));
    expect_stored(first_out, row.first_cap, {"A1", "HOLD"});
    EXPECT_EQ(hidden_under(dir), std::vector<std::string>{});
  }
}

TEST_F(AppNeighbourTest, NestedRunsKeepEachOthersHiddenFiles) {
  // A run into "out" stores A2 in out/2024-01-02, the output directory of
  // a live run whose document streams into a hidden file there; then a run
  // into out/2024-01-02 meets a hidden file of a live run into "out".
  const std::string out = work_ / "out";
  const std::string inner = out + "/" + kDate;
  script({{object("BIG"), "pause_after=" + std::to_string(kStallAt)}});
  auto streaming = start({"BIG"}, inner, "none", {kStreamAbove});
  ASSERT_TRUE(wait_until([&] { return streaming_into(inner); }));
  const std::vector<std::string> hidden = hidden_under(inner);

  testing::ProcessResult above = start({"A2"}, out, "none")->wait();
  EXPECT_EQ(above.exit_status, 0) << above.err;
  EXPECT_EQ(above.out, testing::complete_event({inner + "/A2.sgml"}));
  EXPECT_EQ(hidden_under(inner), hidden);

  testing::release_held_requests(server_);
  testing::ProcessResult streamed = streaming->wait();
  EXPECT_EQ(streamed.exit_status, 0) << streamed.err;
  const std::string big_path = inner + "/" + kDate + "/BIG.sgml";
  EXPECT_EQ(streamed.out, testing::complete_event({big_path}));
  EXPECT_EQ(testing::read_file(big_path), big());

  // The live run above: its hidden file in the inner directory stays.
  script({{object("HOLD"), "hold=outer"}});
  auto outer = start({"A1", "HOLD"}, out, "none");
  ASSERT_EQ(outer->read_line().value_or("") + "\n",
            testing::complete_event({inner + "/A1.sgml"}));
  std::string token;
  for (const std::string& f : hidden_under(out)) {
    if (f.starts_with(".lock-")) token = f.substr(6);
  }
  ASSERT_NE(token, "");
  const std::string planted = inner + "/.partial-" + token + "-99";
  testing::write_file(planted, "being written");
  testing::ProcessResult nested = start({"A2"}, inner, "none")->wait();
  EXPECT_EQ(nested.exit_status, 0) << nested.err;
  EXPECT_TRUE(testing::file_exists(planted));
  testing::release_held_requests(server_, "outer");
  EXPECT_EQ(outer->wait().exit_status, 0);
}

TEST_F(AppNeighbourTest, OddFilesAtReservedNamesAreLeftAlone) {
  // What anyone who can write into the output directory may leave at the
  // names of lock files and hidden files: a FIFO, a directory, a symbolic
  // link, beside hidden files of those would-be runs.
  for (const std::string cap : {"none", "1048576"}) {
    SCOPED_TRACE("TAR_MAX_BYTES " + cap);
    const std::string out = work_ / ("odd-" + cap);
    const std::string date_dir = out + "/" + kDate;
    std::filesystem::create_directories(date_dir);
    const std::string target = work_ / ("target-" + cap);
    testing::write_file(target, "not a lock");
    for (const std::string& dir : {out, date_dir}) {
      ASSERT_EQ(mkfifo((dir + "/.lock-4242").c_str(), 0644), 0);
      std::filesystem::create_directory(dir + "/.lock-4343");
      std::filesystem::create_symlink(target, dir + "/.lock-4444");
      for (const char* run : {"4242", "4343", "4444"}) {
        testing::write_file(dir + "/.partial-" + run + "-0", "left");
      }
      ASSERT_EQ(mkfifo((dir + "/.partial-4545-0").c_str(), 0644), 0);
      std::filesystem::create_directory(dir + "/.partial-4646-0");
      std::filesystem::create_symlink(target, dir + "/.partial-4747-0");
    }
    const std::vector<std::string> planted = hidden_under(out);
    // A run that hangs is killed, and fails the row.
    testing::ProcessResult r = testing::run_process(
        {"timeout", "-s", "KILL", "120", AD_BINARY, "sgml",
         manifest({"A1", "A2"}), out, "1", "1", "true", cap},
        archive_env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, testing::complete_event({stored_at(out, cap, "A1")}) +
                         testing::complete_event({stored_at(out, cap, "A2")}));
    expect_stored(out, cap, {"A1", "A2"});
    EXPECT_EQ(hidden_under(out), planted);
    EXPECT_EQ(testing::read_file(target), "not a lock");
    struct stat st;
    ASSERT_EQ(lstat((out + "/.lock-4242").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST_F(AppNeighbourTest, ASignalMidStreamLeavesNothingBehind) {
  // A1 is stored; BIG streams into a hidden file and stops there, its body
  // held back, when the signal comes: sent to the process, to one thread
  // other than the main one, or twice.
  script({{object("BIG"), "stall_after=" + std::to_string(kStallAt)}});
  enum class Send { kProcess, kOneThread, kTwice };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (Send send : {Send::kProcess, Send::kOneThread, Send::kTwice}) {
      const char* how = send == Send::kProcess     ? "to the process"
                        : send == Send::kOneThread ? "to one thread"
                                                   : "twice";
      SCOPED_TRACE(std::string(strsignal(sig)) + " " + how);
      const std::string out =
          work_ / ("signal-" + std::to_string(sig) + "-" + how);
      auto child = start({"A1", "BIG"}, out, "none", {kStreamAbove});
      ASSERT_EQ(child->read_line().value_or("") + "\n",
                testing::complete_event({stored_at(out, "none", "A1")}));
      ASSERT_TRUE(wait_until([&] { return streaming_into(out); }));
      ASSERT_FALSE(hidden_under(out).empty());
      if (send == Send::kOneThread) {
        const pid_t tid = worker_thread(child->pid(), sig);
        ASSERT_NE(tid, 0);
        ASSERT_EQ(syscall(SYS_tgkill, child->pid(), tid, sig), 0);
      } else {
        child->send_signal(sig);
        if (send == Send::kTwice) child->send_signal(sig);
      }
      testing::ProcessResult r = child->wait();
      EXPECT_EQ(r.exit_status, 128 + sig) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testing::files_under(out),
                std::vector<std::string>{std::string(kDate) + "/A1.sgml"});
    }
  }
}

TEST_F(AppNeighbourTest, StreamingIntoAnotherFileSystemStoresTheSame) {
  // The date's directory is a link to a tmpfs; BIG streams there, or is
  // held whole: the same events, the same files, no hidden file left.
  testing::Tmpfs disk(work_ / "tmpfs", "size=64m");
  if (!disk.mounted()) {
    std::cout << "[ other file system ] cannot mount a tmpfs; skipped\n";
    return;
  }
  std::map<std::string, std::string> events;
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "held whole");
    const std::string name = streamed ? "streamed" : "whole";
    const std::string out = work_ / name;
    const std::string elsewhere = work_ / ("tmpfs/" + name);
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(out);
    std::filesystem::create_directory_symlink(elsewhere, out + "/" + kDate);
    std::vector<std::string> env;
    if (streamed) env.push_back(kStreamAbove);
    testing::ProcessResult r = start({"BIG", "A1"}, out, "none", env)->wait();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              testing::complete_event({stored_at(out, "none", "BIG")}) +
                  testing::complete_event({stored_at(out, "none", "A1")}));
    EXPECT_EQ(testing::read_file(elsewhere + "/BIG.sgml"), big());
    EXPECT_EQ(testing::read_file(elsewhere + "/A1.sgml"), small("A1"));
    EXPECT_EQ(hidden_under(out), std::vector<std::string>{});
    EXPECT_EQ(hidden_under(elsewhere), std::vector<std::string>{});
  }
}

TEST_F(AppNeighbourTest, AFullDiskWhileStreamingNamesTheFile) {
  // BIG streams into a 256 KiB tmpfs, or past a file size limit where
  // mounting is not allowed.
  const std::string out = work_ / "full";
  testing::Tmpfs disk(out, "size=256k");
  std::vector<std::string> argv = {AD_BINARY, "sgml", manifest({"A1", "BIG"}),
                                   out,       "1",    "1",
                                   "true",    "none"};
  std::string cause = "No space left on device (os error 28)";
  if (!disk.mounted()) {
    std::cout << "[ full disk ] no tmpfs; a file size limit instead\n";
    argv.insert(argv.begin(), {"bash", "-c",
                               "trap '' XFSZ; ulimit -f 256; exec \"$0\" "
                               "\"$@\""});
    cause = "File too large (os error 27)";
  }
  std::vector<std::string> env = archive_env();
  env.push_back(kStreamAbove);
  testing::ProcessResult r = testing::run_process(argv, env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, testing::complete_event({stored_at(out, "none", "A1")}));
  EXPECT_EQ(masked(r.err),
            testing::report("writing \"" + out + "/.partial-TOKEN-N\"", cause));
  EXPECT_EQ(testing::files_under(out),
            std::vector<std::string>{std::string(kDate) + "/A1.sgml"});
}

}  // namespace
}  // namespace ad::neighbour
