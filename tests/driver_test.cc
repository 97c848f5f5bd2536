#include "run/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>

#include "base/fs.h"
#include "test_util.h"

namespace ad {
namespace {

namespace asio = boost::asio;

Job job(std::string date, std::string accession) {
  Job j;
  j.filingDate = std::move(date);
  j.accession = std::move(accession);
  return j;
}

// A job's documents, each a name and its bytes, in write order.
JobOutcome documents(
    std::vector<std::pair<std::string, std::string>> named_bytes) {
  std::vector<DownloadItem> items;
  for (auto& [name, bytes] : named_bytes) {
    items.push_back(testing::make_item(std::move(name), std::move(bytes)));
  }
  return items;
}

// Runs run_jobs on a fresh io_context to completion and keeps the events.
class DriverTest : public ::testing::Test {
 protected:
  Status run(std::vector<Job> jobs, uint64_t max_workers, Mode mode,
             const JobRunner& runner, std::optional<uint64_t> tar = {},
             StopRequest* stop = nullptr) {
    std::string events_path = dir_ / "events";
    int fd = open(events_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EventWriter events(fd);
    EXPECT_TRUE(create_dir_all(out()).ok());
    OutputSink sink =
        tar ? OutputSink::tar(out(), *tar) : OutputSink::directory(out());
    std::optional<Status> result;
    asio::co_spawn(io_,
                   run_jobs(std::move(jobs), max_workers, mode, runner, sink,
                            events, stop),
                   [&](std::exception_ptr ep, Status st) {
                     if (ep) std::rethrow_exception(ep);
                     result = std::move(st);
                     io_.stop();
                   });
    io_.run();
    close(fd);
    events_ = testing::read_file(events_path);
    return std::move(*result);
  }
  std::string out() const { return dir_.path() + "/out"; }

  testing::TempDir dir_;
  asio::io_context io_;
  std::string events_;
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
  // "slow" waits until "fast" has returned, then lets the loop go round a
  // few times so that fast's outcome is surely queued first.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
    if (j.accession == "slow") {
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      for (int i = 0; i < 3; ++i) {
        co_await asio::post(co_await asio::this_coro::executor,
                            asio::use_awaitable);
      }
    } else {
      gate.cancel();
    }
    co_return JobOutcome::missing();
  };
  Status st = run({job("d", "slow"), job("d", "fast")}, 2, Mode::Xbrl, runner);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(events_,
            "{\"message\":\"XBRL object not found: filing_date=d "
            "accession=fast\",\"type\":\"missing\"}\n"
            "{\"message\":\"XBRL object not found: filing_date=d "
            "accession=slow\",\"type\":\"missing\"}\n");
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

TEST_F(DriverTest, WriteFailureEndsTheRunAtOnce) {
  JobRunner runner = table_runner({
      {"a",
       [] {
         return documents(
             {{"d/first", "1"}, {"d/second", "2"}, {"d/third", "3"}});
       }},
      {"b", [] { return documents({}); }},
  });
  // A directory where the second document goes.
  std::filesystem::create_directories(out() + "/d/second");
  Status st = run({job("d", "a"), job("d", "b")}, 1, Mode::Sgml, runner);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().chain(),
            std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(events_, "");
  EXPECT_EQ(testing::read_file(out() + "/d/first"), "1");
  EXPECT_FALSE(testing::file_exists(out() + "/d/third"));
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
  // "stopper", started after done's event, asks to stop and returns a
  // document that must not be stored; "later" must never start.
  StopRequest stop;
  std::vector<std::string> started;
  JobRunner runner = [&](Job j) -> asio::awaitable<JobOutcome> {
    started.push_back(j.accession);
    if (j.accession == "held") {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (j.accession == "stopper") {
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

TEST_F(DriverTest, EventWriteFailureEndsTheRun) {
  const int fd = testing::pipe_without_reader();
  ASSERT_GE(fd, 0);
  EventWriter events(fd);
  ASSERT_TRUE(create_dir_all(out()).ok());
  OutputSink sink = OutputSink::tar(out(), 0);
  int started = 0;
  JobRunner runner = [&](Job) -> asio::awaitable<JobOutcome> {
    ++started;
    co_return std::vector<DownloadItem>{};
  };
  std::optional<Status> result;
  asio::co_spawn(io_,
                 run_jobs({job("d", "a"), job("d", "b"), job("d", "c")}, 1,
                          Mode::Sgml, runner, sink, events),
                 [&](std::exception_ptr, Status st) {
                   result = std::move(st);
                   io_.stop();
                 });
  io_.run();
  close(fd);
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().message(), "Broken pipe (os error 32)");
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace ad
