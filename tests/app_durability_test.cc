// Durability through the built binary, seen in its system calls. strace
// records whole runs, and tests/durability_trace.py replays each record by
// the POSIX rule (only a sync makes bytes or a new name durable) to show that
// every event names output that was on stable storage before the event was
// written. strace also kills runs at chosen calls: what such a run printed
// stays whole, no batch is ever found empty at its name, and the next run
// into the same directory succeeds and leaves no hidden file behind.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "app_fixture.h"

namespace ad {
namespace {

using testing::kDate;

constexpr int kFilings = 12;

// The calls that make, write, name, sync or remove output, and the writes of
// events.
constexpr const char* kTracedCalls =
    "trace=openat,open,creat,write,pwrite64,pwritev,ftruncate,rename,renameat,"
    "renameat2,mkdir,mkdirat,unlink,unlinkat,fsync,fdatasync,syncfs,sync";

enum class Form { kPlain, kTar };

const char* form_name(Form form) {
  return form == Form::kTar ? "tar" : "plain";
}

void PrintTo(Form form, std::ostream* os) { *os << form_name(form); }

std::string accession(int i) { return "F" + std::to_string(100 + i).substr(1); }

std::string document_name(int i) {
  return std::string(kDate) + "/" + accession(i) + ".sgml";
}

// From 0.7 to 4 KiB: a batch of at most 8 KiB takes one to four of them, so
// a run fills several batches, and commits add entries to named ones.
std::string document(int i) {
  std::string body;
  while (body.size() < 400 + 300 * static_cast<size_t>(i)) {
    body += "<SGML>" + accession(i) + "</SGML>\n";
  }
  return body;
}

bool is_hidden(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename();
  return file.starts_with(".partial-") || file.starts_with(".lock-");
}

// The path of each event that a run printed, all of them "complete" with one
// path.
std::vector<std::string> event_paths(const std::string& events) {
  std::vector<std::string> paths;
  for (const std::string& line : testing::split_lines(events)) {
    const boost::json::object event = boost::json::parse(line).as_object();
    EXPECT_EQ(event.at("type"), "complete") << line;
    const boost::json::array& list = event.at("paths").as_array();
    EXPECT_EQ(list.size(), 1u) << line;
    if (!list.empty()) paths.emplace_back(list[0].as_string());
  }
  return paths;
}

// Twelve filings of one document each, fetched four at a time, so that
// groups hold several filings. Runs go to "out" in a directory of their own,
// made their working directory: the output directory's name has one parent
// to sync, wherever the system keeps its temporary files.
class DurabilityFixture : public testing::ArchiveFixture {
 protected:
  DurabilityFixture() {
    std::string manifest;
    for (int i = 1; i <= kFilings; ++i) {
      serve("/" + std::string(kDate) + "/" + accession(i) + ".sgml.zst",
            testing::zstd(document(i)));
      manifest += testing::job_record(accession(i));
      documents_[document_name(i)] = document(i);
    }
    jobs_ = write_jobs(manifest);
    dir_ = std::filesystem::canonical(work_.path()) / "run";
    std::filesystem::create_directory(dir_);
  }

  // Runs the program in `form` under strace, which records kTracedCalls to
  // dir_/`trace` and gets `options` too; keeps standard output beside, as
  // `trace`.out. In the record, -y names the file of each descriptor, and
  // -s 8 keeps up to 8 pieces of a write (the checker adds their lengths)
  // and little of any buffer.
  testing::ProcessResult run(Form form, const std::string& trace,
                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {
        "strace",           "-f", "-y",        "-qq", "-s", "8", "-o",
        dir_ + "/" + trace, "-e", kTracedCalls};
    // LeakSanitizer cannot work under ptrace: a sanitized program that ends
    // normally would fail on it.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      argv.insert(argv.end(), {"-E", std::string("ASAN_OPTIONS=") + asan +
                                         ":detect_leaks=0"});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {AD_BINARY, "sgml", jobs_, "out", "4", "2", "true",
                             form == Form::kTar ? "8192" : "none"});
    testing::ProcessResult r = testing::run_process(argv, archive_env(), dir_);
    testing::write_file(dir_ + "/" + trace + ".out", r.out);
    return r;
  }

  // Replays the records `traces` of runs one after the other into the same
  // directory; returns the checker's summary.
  std::string expect_durable(Form form,
                             const std::vector<std::string>& traces) {
    std::vector<std::string> argv = {
        "python3", std::string(AD_TESTS_DIR) + "/durability_trace.py",
        form_name(form)};
    for (const std::string& trace : traces) {
      argv.push_back(dir_ + "/" + trace);
      argv.push_back(dir_ + "/" + trace + ".out");
    }
    testing::ProcessResult r = testing::run_process(argv);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r.out;
  }

  // Checks what the output directory holds after a run that printed
  // `events`: every document at its name is whole, every batch at its name
  // holds entries and reads to its end with Python's tarfile (after a kill,
  // with GNU tar and bsdtar too), and every event names whole documents.
  // With `finished`, the run stored every document.
  void expect_whole(Form form, const std::string& events, bool finished) {
    const std::vector<std::string> paths = event_paths(events);
    std::vector<std::string> stored;  // document names, in event order
    if (form == Form::kPlain) {
      for (const std::string& file : testing::files_under(dir_ + "/out")) {
        if (is_hidden(file)) continue;
        EXPECT_EQ(testing::read_file(dir_ + "/out/" + file), document_at(file))
            << file;
      }
      for (const std::string& path : paths) {
        const std::string name = path.substr(4);  // after "out/"
        EXPECT_EQ(testing::read_file(dir_ + "/" + path), document_at(name))
            << path;
        stored.push_back(name);
      }
    } else {
      std::vector<std::string> batches;
      for (const std::string& file : testing::files_under(dir_ + "/out")) {
        if (file.starts_with("batch_")) batches.push_back("out/" + file);
      }
      // Entries in the order they were added, batch by batch; events come
      // in the same order, one document per filing.
      std::vector<std::string> entry_batches, entry_names;
      std::vector<std::map<std::string, std::string>> whole;
      for (const std::string& batch : batches) {
        SCOPED_TRACE(batch);
        const std::string path = dir_ + "/" + batch;
        std::string listing;
        whole.emplace_back();
        for (const TarMember& member :
             testing::tar_reader_members(testing::read_file(path))) {
          entry_batches.push_back(batch);
          entry_names.push_back(member.path);
          listing += member.path + "\n";
          whole.back()[member.path] = document_at(member.path);
        }
        EXPECT_NE(listing, "") << "an empty batch at its name";
        if (finished) continue;
        const testing::ProcessResult gnu =
            testing::run_process({"tar", "-tf", path});
        EXPECT_EQ(gnu.exit_status, 0);
        // An entry whose header is yet to be written follows a lone zero
        // block: GNU tar says so, and takes it for the end.
        EXPECT_TRUE(gnu.err.empty() ||
                    std::regex_match(gnu.err, std::regex("tar: A lone zero "
                                                         "block at \\d+\n")))
            << gnu.err;
        EXPECT_EQ(gnu.out, listing);
        const testing::ProcessResult bsd =
            testing::run_process({"bsdtar", "-tf", path});
        EXPECT_EQ(bsd.exit_status, 0);
        EXPECT_EQ(bsd.err, "");
        EXPECT_EQ(bsd.out, listing);
      }
      if (!batches.empty()) {
        for (std::string& batch : batches) batch = dir_ + "/" + batch;
        EXPECT_EQ(testing::tar_members(batches), whole);
      }
      ASSERT_LE(paths.size(), entry_batches.size());
      entry_batches.resize(paths.size());
      EXPECT_EQ(paths, entry_batches);
      stored.assign(entry_names.begin(), entry_names.begin() + paths.size());
    }
    if (finished) {
      std::sort(stored.begin(), stored.end());
      std::vector<std::string> every;
      for (const auto& [name, bytes] : documents_) every.push_back(name);
      EXPECT_EQ(stored, every);
    }
  }

  // The document stored as `name` under "out"; none for a stranger.
  std::string document_at(const std::string& name) const {
    auto it = documents_.find(name);
    return it == documents_.end() ? "" : it->second;
  }

  std::string jobs_;
  std::map<std::string, std::string> documents_;  // by name under "out"
  std::string dir_;
};

class AppDurabilityTest : public DurabilityFixture,
                          public ::testing::WithParamInterface<Form> {};

TEST_P(AppDurabilityTest, EveryEventNamesDurableOutput) {
  const testing::ProcessResult r = run(GetParam(), "trace");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_whole(GetParam(), r.out, true);
  const std::string summary = expect_durable(GetParam(), {"trace"});
  EXPECT_TRUE(summary.starts_with("checked 12 events")) << summary;
}

INSTANTIATE_TEST_SUITE_P(Forms, AppDurabilityTest,
                         ::testing::Values(Form::kPlain, Form::kTar),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return form_name(info.param);
                         });

// A run killed by strace as it enters the `when`th `call` of one of its
// threads (counted per thread: the first to get there is killed).
struct KillPoint {
  Form form;
  const char* call;
  int when;
};

std::string point_name(const KillPoint& p) {
  return std::string(form_name(p.form)) + "_" + p.call + "_" +
         std::to_string(p.when);
}

void PrintTo(const KillPoint& p, std::ostream* os) { *os << point_name(p); }

// Where the calls are made. The main thread syncs the output directory's
// file system at start-up (its one syncfs), creates each hidden file
// (openat) and writes it (pwritev), and prints the events (write, among the
// wake-ups of its event loop). A thread of its own commits:
// - plain files: syncfs, the renames, then an fsync of each directory that
//   got a name (the date's directory, and in the first commit the output
//   directory, which got the date's);
// - tar, 8 KiB batches: an fdatasync of each batch with new entries, then
//   for each its headers (pwritev), an fdatasync and the rename of a new
//   batch, then an fsync of the output directory when a batch was named.
// Twelve filings, at most four in a group: at least three commits, and in
// the tar form at least six batches, named by at least two commits. Each
// point below is reached on those counts, whatever the groups.
// Left out: openat, whose first calls are the loader's and whose later ones
// (a hidden file about to be made) leave what a kill at the write before
// leaves, once that write is done; and the header writes, since the main
// thread's writes always reach a count first: the fdatasync before and
// after them stand for them.
constexpr KillPoint kKillPoints[] = {
    {Form::kPlain, "pwritev", 1},  // the first hidden file made, empty
    {Form::kPlain, "pwritev", 7},  // staging a later group
    {Form::kPlain, "syncfs", 1},   // start-up: the output directory made
    {Form::kPlain, "syncfs", 2},   // the second group written, not synced
    {Form::kPlain, "rename", 1},   // synced, nothing renamed
    {Form::kPlain, "rename", 3},   // between renames, or before a group's
    {Form::kPlain, "fsync", 3},    // renamed, the directories not synced
    {Form::kPlain, "write", 2},    // committed, its events not all printed
    {Form::kTar, "syncfs", 1},     // start-up: the output directory made
    {Form::kTar, "pwritev", 1},    // a new batch, hidden and empty
    {Form::kTar, "pwritev", 2},    // before the first entry's data
    {Form::kTar, "pwritev", 7},    // staging a later group
    {Form::kTar, "fdatasync", 1},  // the first entries written, not synced
    {Form::kTar, "fdatasync", 2},  // a header written, not synced
    {Form::kTar, "fdatasync", 6},  // a later commit
    {Form::kTar, "rename", 1},     // the first batch whole, not named
    {Form::kTar, "rename", 4},
    {Form::kTar, "fsync", 2},  // a batch named, the directory not synced
    {Form::kTar, "write", 2},
};

class AppKillTest : public DurabilityFixture,
                    public ::testing::WithParamInterface<KillPoint> {};

TEST_P(AppKillTest, LeavesWholeOutputAndTheNextRunCleansUp) {
  const KillPoint& p = GetParam();
  const testing::ProcessResult killed =
      run(p.form, "killed",
          {"-e", std::string("inject=") + p.call +
                     ":signal=SIGKILL:when=" + std::to_string(p.when)});
  ASSERT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
  {
    SCOPED_TRACE("after the kill");
    expect_whole(p.form, killed.out, false);
  }

  const testing::ProcessResult again = run(p.form, "again");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  expect_whole(p.form, again.out, true);
  for (const std::string& file : testing::files_under(dir_ + "/out")) {
    EXPECT_FALSE(is_hidden(file)) << file;
  }
  // What the killed run left unsynced is the next run's to sync before it
  // names it in an event.
  expect_durable(p.form, {"killed", "again"});
}

INSTANTIATE_TEST_SUITE_P(Points, AppKillTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           return std::string(form_name(info.param.form)) +
                                  "_" + info.param.call + "_" +
                                  std::to_string(info.param.when);
                         });

}  // namespace
}  // namespace ad
