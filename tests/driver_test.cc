#include "run/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

#include "base/fs.h"
#include "fake_file_system.h"
#include "test_util.h"

namespace ad {
namespace {

namespace asio = boost::asio;

using testing::job;

// A job's documents, each a name and its bytes, in write order.
JobOutcome documents(
    std::vector<std::pair<std::string, std::string>> named_bytes) {
  std::vector<DownloadItem> items;
  for (auto& [name, bytes] : named_bytes) {
    items.push_back(testing::make_item(std::move(name), std::move(bytes)));
  }
  return items;
}

// Commits on the driver's own thread: the tests need no second thread.
asio::awaitable<Result<std::vector<FilingFailure>>> commit_inline(
    OutputSink& sink) {
  co_return sink.commit();
}

// Runs run_jobs on a fresh io_context to completion and keeps the events.
class DriverTest : public ::testing::Test {
 protected:
  Status run(std::vector<Job> jobs, uint64_t max_workers, Mode mode,
             const JobRunner& runner, std::optional<uint64_t> tar = {},
             StopRequest* stop = nullptr, FileSystem& fs = posix_file_system(),
             int events_fd = -1) {
    std::string events_path = dir_ / "events";
    int fd = events_fd >= 0 ? events_fd
                            : open(events_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EventWriter events(fd);
    EXPECT_TRUE(fs.create_dirs(out()).ok());
    const OutputOptions options{true, "1-00000000"};
    OutputSink sink = tar ? OutputSink::tar(out(), *tar, options, fs)
                          : OutputSink::directory(out(), options, fs);
    sink_ = &sink;
    std::optional<Status> result;
    asio::co_spawn(io_,
                   run_jobs(std::move(jobs), max_workers, mode, runner,
                            RunOutput{sink, events, commit_, &counters_}, stop),
                   [&](std::exception_ptr ep, Status st) {
                     if (ep) std::rethrow_exception(ep);
                     result = std::move(st);
                     io_.stop();
                   });
    io_.run();
    if (events_fd < 0) {
      close(fd);
      events_ = testing::read_file(events_path);
    }
    return std::move(*result);
  }
  std::string out() const { return dir_.path() + "/out"; }

  testing::TempDir dir_;
  asio::io_context io_;
  std::string events_;
  Committer commit_ = commit_inline;
  RunCounters counters_;
  // The sink of the run in progress, for runners that stream documents.
  OutputSink* sink_ = nullptr;
};

// A runner that answers from a table keyed by accession.
JobRunner table_runner(std::map<std::string, std::function<JobOutcome()>> t) {
  return [t = std::move(t)](Job j) -> asio::awaitable<JobOutcome> {
    co_return t.at(j.accession)();
  };
}

TEST_F(DriverTest, EventsForEveryOutcome) {
  JobRunner runner = table_runner({
      {"ok",
       [] {
         return documents(
             {{"2024-01-02/ok.sgml", "body"}, {"2024-01-02/ok/x", ""}});
       }},
      {"none", [] { return documents({}); }},
      {"bad\"\\",
       [] { return JobOutcome(Error("inner").with_context("outer")); }},
  });
  Status st = run(
      {job("2024-01-02", "ok"), job("2024-01-02", "none"), job("d", "bad\"\\")},
      1, Mode::Sgml, runner);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(events_,
            "{\"paths\":[\"" + out() + "/2024-01-02/ok.sgml\",\"" + out() +
                "/2024-01-02/ok/x\"],\"type\":\"complete\"}\n"
                "{\"paths\":[],\"type\":\"complete\"}\n"
                "{\"message\":\"filing_date=d accession=bad\\\"\\\\: outer: "
                "inner\",\"type\":\"error\"}\n");
  EXPECT_EQ(testing::read_file(out() + "/2024-01-02/ok.sgml"), "body");
  EXPECT_EQ(testing::read_file(out() + "/2024-01-02/ok/x"), "");
}

TEST_F(DriverTest, OutcomesAreTakenInCompletionOrder) {
  // Two at a time. "slow", first in the manifest, finishes only once "next"
  // has started in the slot of "fast", that is, once fast's outcome is
  // queued: fast's event comes first. Slow and next then finish in either
  // order.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
    if (j.accession == "slow") {
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (j.accession == "next") {
      gate.cancel();
    }
    co_return JobOutcome::missing();
  };
  Status st = run({job("d", "slow"), job("d", "fast"), job("d", "next")}, 2,
                  Mode::Xbrl, runner);
  ASSERT_TRUE(st.ok());
  auto event = [](const std::string& accession) {
    return "{\"message\":\"XBRL object not found: filing_date=d accession=" +
           accession + "\",\"type\":\"missing\"}";
  };
  std::vector<std::string> events = testing::split_lines(events_);
  ASSERT_EQ(events.size(), 3u) << events_;
  EXPECT_EQ(events[0], event("fast"));
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events[1], event("next"));
  EXPECT_EQ(events[2], event("slow"));
}

TEST_F(DriverTest, AtMostMaxWorkersInFlightAndManifestOrderStart) {
  for (uint64_t max : {1, 3, 100}) {
    int in_flight = 0, high = 0;
    std::vector<std::string> started;
    JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
      started.push_back(j.accession);
      high = std::max(high, ++in_flight);
      // Yield so that other jobs get a chance to start.
      asio::steady_timer t(co_await asio::this_coro::executor);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      --in_flight;
      co_return std::vector<DownloadItem>{};
    };
    std::vector<Job> jobs;
    std::vector<std::string> order;
    for (int i = 0; i < 10; ++i) {
      jobs.push_back(job("d", std::to_string(i)));
      order.push_back(std::to_string(i));
    }
    io_.restart();
    Status st = run(std::move(jobs), max, Mode::Sgml, runner);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(high, static_cast<int>(std::min<uint64_t>(max, 10))) << max;
    EXPECT_EQ(started, order) << max;
    if (max == 1) {
      std::string expected;
      for (int i = 0; i < 10; ++i)
        expected += "{\"paths\":[],\"type\":\"complete\"}\n";
      EXPECT_EQ(events_, expected);
    }
  }
}

TEST_F(DriverTest, FinishedJobsFreeTheirSlotWhileAGroupCommits) {
  // One slot. b starts in a's slot when a finishes, and finishes only once
  // a's group commits; that commit ends only once c has started in b's
  // slot. A driver that freed a slot only once the commit ended would wait
  // for ever.
  asio::steady_timer b_gate(io_, asio::steady_timer::time_point::max());
  asio::steady_timer c_started(io_, asio::steady_timer::time_point::max());
  JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
    if (j.accession == "b") {
      co_await b_gate.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (j.accession == "c") {
      c_started.cancel();
    }
    co_return documents({{"d/" + j.accession, j.accession}});
  };
  int commits = 0;
  commit_ = [&](OutputSink& sink)
      -> asio::awaitable<Result<std::vector<FilingFailure>>> {
    if (commits++ == 0) {
      b_gate.cancel();
      co_await c_started.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return sink.commit();
  };
  Status st =
      run({job("d", "a"), job("d", "b"), job("d", "c")}, 1, Mode::Sgml, runner);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  std::string want;
  for (const char* accession : {"a", "b", "c"}) {
    want += "{\"paths\":[\"" + out() + "/d/" + accession +
            "\"],\"type\":\"complete\"}\n";
  }
  EXPECT_EQ(events_, want);
}

TEST_F(DriverTest, CountsTheBytesOfStreamedDocumentsToo) {
  // A document held whole and one streamed to its file.
  JobRunner runner = [&](Job) -> asio::awaitable<JobOutcome> {
    std::shared_ptr<StreamedFile> file = sink_->streamed_files()->create();
    EXPECT_TRUE(file->append(std::string(1000, 's')).ok());
    EXPECT_TRUE(file->close().ok());
    std::vector<DownloadItem> items;
    items.push_back(testing::make_item("d/held", "12345"));
    items.push_back({"d/streamed", Buffer(), std::move(file)});
    co_return items;
  };
  ASSERT_TRUE(run({job("d", "a")}, 1, Mode::Sgml, runner).ok());
  EXPECT_EQ(counters_.documents, 2u);
  EXPECT_EQ(counters_.bytes, 1005u);
  EXPECT_EQ(testing::read_file(out() + "/d/streamed"), std::string(1000, 's'));
}

TEST_F(DriverTest, XbrlFailureFailsTheRunAfterEveryJob) {
  JobRunner runner = table_runner({
      {"a", [] { return JobOutcome(Error("boom")); }},
      {"b",
       [] {
         return documents({{"d/b.json", "{}"}});
       }},
      {"c", [] { return JobOutcome::missing(); }},
  });
  Status st = run({job("d", "a"), job("d", "b"), job("d", "c")}, 1, Mode::Xbrl,
                  runner, /*tar=*/10240);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(),
            std::vector<std::string>{"one or more XBRL downloads failed"});
  EXPECT_EQ(events_,
            "{\"message\":\"filing_date=d accession=a: boom\","
            "\"type\":\"error\"}\n"
            "{\"paths\":[\"" +
                out() +
                "/batch_000001.tar\"],"
                "\"type\":\"complete\"}\n"
                "{\"message\":\"XBRL object not found: filing_date=d "
                "accession=c\",\"type\":\"missing\"}\n");
  // The batch was finished: it ends with its end-of-archive.
  std::string batch = testing::read_file(out() + "/batch_000001.tar");
  ASSERT_EQ(batch.size(), 512u + 512u + 1024u);
  EXPECT_EQ(batch.substr(1024), std::string(1024, '\0'));
}

TEST_F(DriverTest, FailuresOutsideXbrlKeepStatusZero) {
  JobRunner runner = [](Job) -> asio::awaitable<JobOutcome> {
    co_return Error("nope");
  };
  Status st = run({job("d", "a"), job("d", "b")}, 4, Mode::Range, runner);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(events_,
            "{\"message\":\"filing_date=d accession=a: nope\","
            "\"type\":\"error\"}\n"
            "{\"message\":\"filing_date=d accession=b: nope\","
            "\"type\":\"error\"}\n");
}

TEST_F(DriverTest, TarBatchPathRepeatsPerDocument) {
  JobRunner runner = [](Job) -> asio::awaitable<JobOutcome> {
    co_return documents({{"d/1", "x"}, {"d/2", "x"}, {"d/3", "x"}});
  };
  Status st = run({job("d", "a")}, 1, Mode::Submission, runner, 1 << 20);
  ASSERT_TRUE(st.ok());
  std::string p = "\"" + out() + "/batch_000001.tar\"";
  EXPECT_EQ(events_, "{\"paths\":[" + p + "," + p + "," + p +
                         "],\"type\":\"complete\"}\n");
}

TEST_F(DriverTest, DeviceErrorEndsTheRunAtOnce) {
  JobRunner runner = table_runner({
      {"a",
       [] {
         return documents(
             {{"d/first", "1"}, {"d/second", "2"}, {"d/third", "3"}});
       }},
      {"b", [] { return documents({}); }},
  });
  for (const std::optional<uint64_t> tar :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1 << 20)}) {
    SCOPED_TRACE(tar ? "tar" : "directory");
    testing::FakeFileSystem fs;
    // The second document's data does not fit.
    fs.fail_when(
        [](const testing::FileCall& call) {
          return call.op == testing::FileOp::kWrite &&
                 call.data.starts_with("2");
        },
        ENOSPC);
    io_.restart();
    Status st = run({job("d", "a"), job("d", "b")}, 1, Mode::Sgml, runner, tar,
                    nullptr, fs);
    ASSERT_FALSE(st.ok());
    // The report names the file.
    EXPECT_EQ(st.error().chain(),
              (std::vector<std::string>{
                  "writing \"" + out() +
                      (tar ? "/batch_000001.tar\"" : "/d/second\""),
                  "No space left on device (os error 28)"}));
    EXPECT_EQ(events_, "");
    // Nothing of the filing stays, no hidden file either.
    EXPECT_EQ(fs.files(), (std::map<std::string, std::string>{}));
  }
}

TEST_F(DriverTest, NamesThatCollideOnDiskFailTheirFilingAlone) {
  // Each row: the documents of filings a and b (run one at a time, then
  // two at once, so that both orders meet in one group too), and the
  // message of the filing that fails.
  struct Case {
    std::vector<std::pair<std::string, std::string>> a, b;
    std::string failed;  // accession
    std::string error;
  };
  const std::string d = "\\\"" + out() + "/d/";
  const Case cases[] = {
      {{{"d/K.sgml/y", "a"}},
       {{"d/K.sgml", "b"}},
       "b",
       "writing " + d + "K.sgml\\\": Is a directory (os error 21)"},
      {{{"d/K.sgml", "a"}},
       {{"d/K.sgml/y", "b"}},
       "b",
       "writing " + d + "K.sgml/y\\\": Not a directory (os error 20)"},
      {{{"d/K.sgml", "a"}},
       {{"d/K.sgml/z/y", "b"}},
       "b",
       "writing " + d + "K.sgml/z/y\\\": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    for (uint64_t workers : {1, 2}) {
      SCOPED_TRACE(c.b.front().first + " after " + c.a.front().first +
                   ", workers " + std::to_string(workers));
      std::filesystem::remove_all(out());
      JobRunner runner = table_runner({
          {"a", [&] { return documents(c.a); }},
          {"b", [&] { return documents(c.b); }},
      });
      io_.restart();
      Status st =
          run({job("d", "a"), job("d", "b")}, workers, Mode::Sgml, runner);
      ASSERT_TRUE(st.ok()) << st.error().joined();
      std::string want;
      for (const auto& [accession, docs] :
           {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
        if (accession == c.failed) {
          want += "{\"message\":\"filing_date=d accession=" +
                  std::string(accession) + ": " + c.error +
                  "\",\"type\":\"error\"}\n";
          continue;
        }
        std::string paths;
        for (const auto& [name, bytes] : docs) {
          paths += (paths.empty() ? "\"" : ",\"") + out() + "/" + name + "\"";
          EXPECT_EQ(testing::read_file(out() + "/" + name), bytes);
        }
        want += "{\"paths\":[" + paths + "],\"type\":\"complete\"}\n";
      }
      EXPECT_EQ(events_, want);
    }
  }
}

TEST_F(DriverTest, TwoDocumentsOfAFilingUnderOneName) {
  // Submission members d/a.htm and e/a.htm both store as .../a.htm.
  JobRunner runner = table_runner({
      {"a",
       [] {
         return documents({{"d/x/a.htm", "1"}, {"d/x//./a.htm", "2"}});
       }},
  });
  for (const std::optional<uint64_t> tar :
       {std::optional<uint64_t>(), std::optional<uint64_t>(1 << 20)}) {
    std::filesystem::remove_all(out());
    io_.restart();
    ASSERT_TRUE(run({job("d", "a")}, 1, Mode::Submission, runner, tar).ok());
    if (tar) {
      // Nothing is lost in a batch: both entries stay.
      const std::string p = "\"" + out() + "/batch_000001.tar\"";
      EXPECT_EQ(events_,
                "{\"paths\":[" + p + "," + p + "],\"type\":\"complete\"}\n");
      continue;
    }
    EXPECT_EQ(events_,
              "{\"message\":\"filing_date=d accession=a: refusing to write "
              "\\\"d/x//./a.htm\\\": the filing has another document with "
              "this name\",\"type\":\"error\"}\n");
    EXPECT_EQ(testing::files_under(out()), std::vector<std::string>{});
  }
}

TEST_F(DriverTest, RefusedNameFailsItsJobAlone) {
  JobRunner runner = table_runner({
      {"a",
       [] {
         return documents({{"d/a1", "1"}, {"../escape", "2"}, {"d/a3", "3"}});
       }},
      {"b",
       [] {
         return documents({{"d/b", "b"}});
       }},
  });
  struct Case {
    Mode mode;
    std::optional<uint64_t> tar;
    std::string refusal;
    std::string result;  // empty: success
  };
  const std::string outside =
      "refusing to write \\\"../escape\\\" outside the output directory";
  const std::string in_tar =
      "paths in archives must not have `..` when setting path for ";
  const std::string xbrl_failed = "one or more XBRL downloads failed";
  const Case cases[] = {
      {Mode::Submission, std::nullopt, outside, ""},
      {Mode::Submission, 0, in_tar, ""},
      // A refused job counts as failed in xbrl mode.
      {Mode::Xbrl, std::nullopt, outside, xbrl_failed},
      {Mode::Xbrl, 0, in_tar, xbrl_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tar ? "tar" : "directory") + ", " +
                 (c.mode == Mode::Xbrl ? "xbrl" : "submission"));
    std::filesystem::remove_all(out());
    io_.restart();
    Status st = run({job("d", "a"), job("d", "b")}, 1, c.mode, runner, c.tar);
    if (c.result.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().joined();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.result);
    }
    const std::string b_path =
        c.tar ? out() + "/batch_000001.tar" : out() + "/d/b";
    EXPECT_EQ(events_,
              "{\"message\":\"filing_date=d accession=a: " + c.refusal +
                  "\",\"type\":\"error\"}\n"
                  "{\"paths\":[\"" +
                  b_path + "\"],\"type\":\"complete\"}\n");
    // Nothing of the refused job is stored.
    if (c.tar) {
      EXPECT_EQ(testing::files_under(out()),
                std::vector<std::string>{"batch_000001.tar"});
      EXPECT_EQ(testing::tar_members(b_path),
                (std::map<std::string, std::string>{{"d/b", "b"}}));
    } else {
      EXPECT_EQ(testing::files_under(out()), std::vector<std::string>{"d/b"});
    }
    EXPECT_FALSE(testing::file_exists(dir_.path() + "/escape"));
  }
}

TEST_F(DriverTest, StopDropsJobsInFlightAndFinishesTheBatch) {
  // Two at a time: "done" finishes and is handled; "held" never finishes;
  // "stopper", started in done's slot, waits until done's group is
  // committed, then asks to stop and returns a document that must not be
  // stored; "later" must never start.
  StopRequest stop;
  std::vector<std::string> started;
  asio::steady_timer committed(io_, asio::steady_timer::time_point::max());
  commit_ = [&](OutputSink& sink)
      -> asio::awaitable<Result<std::vector<FilingFailure>>> {
    committed.cancel();
    co_return sink.commit();
  };
  JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
    started.push_back(j.accession);
    if (j.accession == "held") {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (j.accession == "stopper") {
      co_await committed.async_wait(asio::as_tuple(asio::use_awaitable));
      stop.request(SIGTERM);
      stop.request(SIGINT);  // the first request's signal is kept
    }
    co_return documents({{"d/" + j.accession, j.accession}});
  };
  Status st = run({job("d", "done"), job("d", "held"), job("d", "stopper"),
                   job("d", "later")},
                  2, Mode::Sgml, runner, /*tar=*/1 << 20, &stop);
  EXPECT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(stop.signal(), SIGTERM);
  EXPECT_EQ(started, (std::vector<std::string>{"done", "held", "stopper"}));
  const std::string batch = out() + "/batch_000001.tar";
  EXPECT_EQ(events_, "{\"paths\":[\"" + batch + "\"],\"type\":\"complete\"}\n");
  // The batch holds done's document alone and ends with its end-of-archive.
  EXPECT_EQ(testing::tar_members(batch),
            (std::map<std::string, std::string>{{"d/done", "done"}}));
  const std::string bytes = testing::read_file(batch);
  EXPECT_EQ(bytes.size(), 512u + 512u + 1024u);
  EXPECT_EQ(bytes.substr(1024), std::string(1024, '\0'));
}

// The data of each entry that a header makes part of `batch`: its offset
// and size, walking the headers up to the first zero block.
std::vector<std::pair<uint64_t, uint64_t>> visible_entries(
    const std::string& batch) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t at = 0; at + 512 <= batch.size();) {
    const std::string_view header(batch.data() + at, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    const uint64_t size =
        std::stoull(std::string(header.substr(124, 11)), nullptr, 8);
    out.emplace_back(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// Cuts the power after every call the run makes, in both forms, with one
// group or many, a sync that fails, and a stop that comes while a group
// commits: every event printed before
// the cut names whole bytes in what the cut leaves, and no name or header
// is ever reachable before the bytes it makes visible are durable.
TEST_F(DriverTest, EveryEventSurvivesAPowerCutAtEveryCall) {
  // Three filings of two documents each.
  auto body = [](const std::string& accession, int n) {
    return std::string(700 * n + 100, static_cast<char>('a' + n)) + accession;
  };
  auto docs_of = [&](const std::string& accession) {
    return std::vector<std::pair<std::string, std::string>>{
        {"d/" + accession + "/1", body(accession, 1)},
        {"d/" + accession + "/2", body(accession, 2)}};
  };
  struct Case {
    std::string label;
    std::optional<uint64_t> tar;
    uint64_t workers;           // 3: one group; 1: a group a filing
    bool failing_sync = false;  // the first sync of b's data fails
    bool stop = false;          // asked while the second group commits
    size_t events;              // printed in the end
  };
  const Case cases[] = {
      {"plain, one group", std::nullopt, 3, false, false, 3},
      {"plain, many groups", std::nullopt, 1, false, false, 3},
      {"tar, one group", 4096, 3, false, false, 3},
      {"tar, many groups", 4096, 1, false, false, 3},
      {"tar, one batch", 1 << 20, 1, false, false, 3},
      {"plain, the second group's data sync fails", std::nullopt, 1, true,
       false, 1},
      {"tar, the second group's data sync fails", 1 << 20, 1, true, false, 1},
      {"plain, a stop", std::nullopt, 1, false, true, 2},
      {"tar, a stop", 4096, 1, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The output directory is there, durable, as start-up leaves it.
    testing::FakeFileSystem fs({out()});
    if (c.failing_sync) {
      // The sync of a file that holds b's first document, or of the file
      // system while a file holds it.
      const std::string b = body("b", 1);
      fs.fail_when(
          [&fs, b](const testing::FileCall& call) {
            using Sync = testing::FileCall::Sync;
            if (call.op != testing::FileOp::kSync) return false;
            if (call.sync == Sync::kFile) {
              return call.data.find(b) != std::string::npos;
            }
            if (call.sync == Sync::kDirectory) return false;
            for (const auto& [path, bytes] : fs.files()) {
              if (bytes == b) return true;
            }
            return false;
          },
          EIO);
    }
    StopRequest stop;
    JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
      co_return documents(docs_of(j.accession));
    };
    int commits = 0;
    commit_ = [&](OutputSink& sink)
        -> asio::awaitable<Result<std::vector<FilingFailure>>> {
      if (c.stop && ++commits == 2) stop.request(SIGTERM);
      co_return sink.commit();
    };
    uint64_t cuts = 0;
    fs.on_change([&] {
      ++cuts;
      // R1: whatever is reachable now has its bytes durable.
      for (const auto& [path, bytes] : fs.files()) {
        if (path.find("/.") != std::string::npos) continue;
        if (!c.tar) {
          EXPECT_TRUE(fs.synced(path)) << path;
          continue;
        }
        const std::string durable = fs.durable_bytes(path);
        for (const auto& [at, size] : visible_entries(bytes)) {
          EXPECT_EQ(durable.substr(at, size), bytes.substr(at, size))
              << path << " shows an entry at " << at << " before its data";
        }
      }
      // No batch is ever found at its name empty or without its end, not
      // even after a power cut.
      const auto after = fs.after_power_cut();
      for (const auto& [path, bytes] : testing::visible(after)) {
        if (!c.tar) break;
        EXPECT_GE(bytes.size(), 1024u) << path << " after a cut at " << cuts;
        static_cast<void>(testing::tar_reader_members(bytes));
      }
      // R2: every event printed so far names durable, whole documents.
      // Filings finish in manifest order, so the i-th event is the i-th
      // filing's.
      const std::vector<std::string> events =
          testing::split_lines(testing::read_file(dir_ / "events"));
      const char* order[] = {"a", "b", "c"};
      for (size_t i = 0; i < events.size(); ++i) {
        const auto event = boost::json::parse(events[i]).as_object();
        ASSERT_EQ(event.at("type").as_string(), "complete") << events[i];
        const auto& paths = event.at("paths").as_array();
        const auto docs = docs_of(order[i]);
        ASSERT_EQ(paths.size(), docs.size());
        for (size_t k = 0; k < docs.size(); ++k) {
          const std::string path(paths[k].as_string());
          ASSERT_TRUE(after.contains(path))
              << path << " is gone after a cut at call " << cuts;
          const auto& [name, bytes] = docs[k];
          if (!c.tar) {
            EXPECT_EQ(after.at(path), bytes)
                << path << " is torn after a cut at call " << cuts;
            continue;
          }
          std::optional<std::string> stored;
          for (const TarMember& m :
               testing::tar_reader_members(after.at(path))) {
            if (m.path == name) stored = std::string(m.content.view());
          }
          EXPECT_EQ(stored, bytes)
              << name << " in " << path << " after a cut at call " << cuts;
        }
      }
    });
    io_.restart();
    Status st = run({job("d", "a"), job("d", "b"), job("d", "c")}, c.workers,
                    Mode::Sgml, runner, c.tar, &stop, fs);
    fs.on_change(nullptr);
    EXPECT_EQ(st.ok(), !c.failing_sync) << (st.ok() ? "" : st.error().joined());
    if (!st.ok()) {
      EXPECT_EQ(st.error().chain().back(), "Input/output error (os error 5)");
      EXPECT_EQ(st.error().message().substr(0, 8), "syncing ");
    }
    EXPECT_EQ(testing::split_lines(events_).size(), c.events);
    EXPECT_GT(cuts, 10u);
  }
}

TEST_F(DriverTest, EventWriteFailureEndsTheRun) {
  const int fd = testing::pipe_without_reader();
  ASSERT_GE(fd, 0);
  int started = 0;
  JobRunner runner = [&](Job) -> asio::awaitable<JobOutcome> {
    ++started;
    co_return std::vector<DownloadItem>{};
  };
  Status st = run({job("d", "a"), job("d", "b"), job("d", "c")}, 1, Mode::Sgml,
                  runner, 0, nullptr, posix_file_system(), fd);
  close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Broken pipe (os error 32)");
  // b started in a's slot when a finished; c never does.
  EXPECT_EQ(started, 2);
}

}  // namespace
}  // namespace ad
