// Retries and the run's summary through the built binary: against a server
// that throttles and cuts bodies short, a run with retries stores every
// filing once, whole, and slows down; one without them fails filings with
// the messages it always had. The summary is written however the run ends.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "xbrl_service.h"

namespace ad {
namespace {

using testing::kDate;

// At 300 filings every fifth document is a large one, 60 in all, and every seventh path, some 42,
// has its first body cut, so both tests against the throttling server meet small and streamed
// bodies, whole and torn.
constexpr int kThrottledFilings = 300;

// Filing `i`'s document: bytes that zstd cannot shrink much, so that every
// fifth, at 30 kB, comes in a body large enough to stream.
std::string filing_document(int i) {
  // Filing 5 gets 30000 bytes and filing 7 gets 3007; the `+ i` gives the small documents
  // different lengths as well as different bytes.
  const size_t size = i % 5 == 0 ? 30000 : 3000 + i;
  std::string bytes;
  // The seed depends on `i` alone, so a test can call this again for the expected bytes instead of
  // keeping 300 documents.
  uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  while (bytes.size() < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top five bits give 0 to 31, hence 'A' to '`'. At five random bits a byte, zstd can save
    // little more than three eighths: 30000 bytes stay near 18750, above the 8192 of
    // VELMARIK_STREAM_ABOVE, while 3299 come to about 2060, below it.
    bytes += static_cast<char>('A' + (x >> 59));
  }
  return bytes;
}

std::string filing_name(int i) { return "F" + std::to_string(i); }

class AppRetryTest : public testing::ArchiveFixture {
 protected:
  // Serves kThrottledFilings filings, the manifest naming them all.
  void serve_filings() {
    std::string manifest;
    for (int i = 0; i < kThrottledFilings; ++i) {
      serve(object(i), testing::zstd(filing_document(i)));
      manifest += testing::job_record(filing_name(i));
    }
    jobs_ = write_jobs(manifest);
  }

  // No leading slash here. The server's log and the keys of `script` have one, so callers that
  // match against those must add it.
  static std::string object(int i) {
    return std::string(kDate) + "/" + filing_name(i) + ".sgml.zst";
  }

  // tests/throttling_server.py over the archive: at most `rate` requests a
  // second, the first answer of every seventh path cut short.
  void start_throttling(int rate) {
    const testing::TestCerts& certs = testing::test_certs();
    throttling_ = std::make_unique<testing::ServiceProcess>(
        "throttling_server.py",
        std::vector<std::string>{archive_.path(), certs.server_cert,
                                 certs.server_key, log_, std::to_string(rate),
                                 "429-seconds,429,503-seconds,429-date", "7"},
        work_ / "throttling.err");
  }

  // Needs start_throttling() first, since the port is read through `throttling_`. The list stands
  // in place of archive_env(), pointing the program at the throttling server instead of the
  // fixture's own.
  std::vector<std::string> throttled_env(const std::string& retries) const {
    const std::string base =
        "https://127.0.0.1:" + std::to_string(throttling_->port());
    return {"VELMARIK_SGML_BASE_URL=" + base,
            "VELMARIK_EXTRA_CA_FILE=" + server_.ca_file(),
            "VELMARIK_STREAM_ABOVE=8192", "VELMARIK_RETRIES=" + retries,
            "VELMARIK_STATS_FILE=" + stats_path()};
  }

  testing::ProcessResult run(const std::vector<std::string>& env) {
    return testing::run_downloader(
        {"sgml", jobs_, work_ / "out", "16", "2", "true", "none"}, env);
  }

  std::string stats_path() const { return work_ / "stats.json"; }
  // Read it only after the program has ended. A file that is absent or is not JSON throws, which
  // fails the test.
  boost::json::object stats() const {
    return boost::json::parse(testing::read_file(stats_path())).as_object();
  }
  // `at` throws on a missing key and `to_number` on a negative or fractional value, so a counter
  // that was dropped or misspelt cannot pass for 0.
  static uint64_t count(const boost::json::object& stats, const char* key) {
    return stats.at(key).to_number<uint64_t>();
  }

  // One object per answer, in the order the server logged them; the early and late split below
  // depends on that order.
  std::vector<boost::json::object> answers() const {
    return testing::read_json_lines(log_);
  }

  std::string jobs_;
  const std::string log_ = work_ / "throttling.jsonl";
  // Null until start_throttling(). As the last member it is destroyed first, before the base
  // class's `work_`, the directory its log lies in.
  std::unique_ptr<testing::ServiceProcess> throttling_;
};

TEST_F(AppRetryTest, AThrottledRunSlowsDownAndStoresEveryFilingOnce) {
  serve_filings();
  start_throttling(100);
  testing::ProcessResult r = run(throttled_env("5"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> events = testing::split_lines(r.out);
  ASSERT_EQ(events.size(), size_t{kThrottledFilings});
  for (const std::string& event : events) {
    EXPECT_NE(event.find("\"type\":\"complete\""), std::string::npos) << event;
  }
  for (int i = 0; i < kThrottledFilings; ++i) {
    EXPECT_EQ(testing::read_file(work_ / "out" + "/" + kDate + "/" +
                                 filing_name(i) + ".sgml"),
              filing_document(i))
        << i;
  }

  // Each path was answered whole once, and asked for no more after that.
  const std::vector<boost::json::object> log = answers();
  std::map<std::string, int> whole;
  size_t throttled = 0, cut = 0, early = 0, late = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string path(log[i].at("path").as_string());
    const std::string outcome(log[i].at("outcome").as_string());
    // Checked before this answer is counted, so any request after a whole answer fails, whatever
    // that request's own outcome. The lookup also enters the path in the map with 0.
    EXPECT_EQ(whole[path], 0) << path << " asked for after it came whole";
    if (outcome == "complete") ++whole[path];
    if (outcome == "cut") ++cut;
    if (outcome == "throttled") {
      ++throttled;
      // Halves are by position in the log, not by time: of 340 answers, 0 to 169 are early and 170
      // to 339 late.
      ++(i < log.size() / 2 ? early : late);
    }
  }
  // Because the lookup above adds every path, this counts the paths asked for; that each one came
  // whole is shown by the stored files.
  EXPECT_EQ(whole.size(), size_t{kThrottledFilings});
  EXPECT_GT(cut, 0u);
  // The run slowed down: the throttled answers came at its start.
  EXPECT_GT(early, 0u);
  EXPECT_LT(late, early);
  RecordProperty("throttled_early", std::to_string(early));
  RecordProperty("throttled_late", std::to_string(late));

  // The summary agrees with the events and with the server.
  const boost::json::object s = stats();
  EXPECT_EQ(count(s, "filings"), uint64_t{kThrottledFilings});
  EXPECT_EQ(count(s, "filings_complete"), uint64_t{kThrottledFilings});
  EXPECT_EQ(count(s, "filings_failed"), 0u);
  EXPECT_EQ(count(s, "documents"), uint64_t{kThrottledFilings});
  EXPECT_EQ(count(s, "requests_sent"), log.size());
  // Each filing needs one first request and the rest are retries: a log of 350 answers means 50.
  EXPECT_EQ(count(s, "retries"), log.size() - kThrottledFilings);
  EXPECT_EQ(count(s, "throttled_answers"), throttled);
  // The first throttled answer named a second to wait.
  EXPECT_GE(s.at("throttled_pause_seconds").to_number<double>(), 1.0);
  EXPECT_GT(count(s, "syncs"), 0u);
}

TEST_F(AppRetryTest, WithoutRetriesEveryFailureStandsAsItAlwaysDid) {
  serve_filings();
  start_throttling(100);
  testing::ProcessResult r = run(throttled_env("0"));
  // In sgml mode a failed filing is reported as an event and the run still ends with 0.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> events = testing::split_lines(r.out);
  ASSERT_EQ(events.size(), size_t{kThrottledFilings});

  // One request per filing, whatever its answer.
  const std::vector<boost::json::object> log = answers();
  ASSERT_EQ(log.size(), size_t{kThrottledFilings});
  // Keying by path loses nothing here, as the size check above leaves one answer per filing.
  std::map<std::string, std::string> outcome;
  std::map<std::string, int64_t> status;
  for (const auto& answer : log) {
    const std::string path(answer.at("path").as_string());
    outcome[path] = answer.at("outcome").as_string();
    status[path] = answer.at("status").as_int64();
  }
  uint64_t failed = 0;
  std::set<std::string> labels;
  for (const std::string& line : events) {
    const boost::json::object event = boost::json::parse(line).as_object();
    if (event.at("type").as_string() == "complete") continue;
    ++failed;
    const std::string message(event.at("message").as_string());
    // The name lies between "accession=", ten characters long, and the first colon. In
    // "filing_date=2024-01-02 accession=F7: ..." these are at 23 and 35, so the length is 35 - 23
    // - 10 = 2.
    const std::string name =
        message.substr(message.find("accession=") + 10,
                       message.find(':') - message.find("accession=") - 10);
    const std::string path =
        std::string("/") + kDate + "/" + name + ".sgml.zst";
    const std::string url =
        "https://127.0.0.1:" + std::to_string(throttling_->port()) + path;
    const std::string label =
        std::string("filing_date=") + kDate + " accession=" + name + ": ";
    labels.insert(name);
    if (outcome[path] == "throttled") {
      const std::string error =
          status[path] == 429
              ? "HTTP client error 429 Too Many Requests for "
              : "HTTP server error 503 Service Unavailable for ";
      EXPECT_EQ(message,
                label + "unsuccessful response: " + url + ": " + error + url);
    } else {
      // For a cut body only the label is fixed, not the wording after it; "attempt" must not
      // appear, since nothing was tried again.
      EXPECT_EQ(outcome[path], "cut") << message;
      EXPECT_TRUE(message.starts_with(label)) << message;
      EXPECT_EQ(message.find("attempt"), std::string::npos) << message;
    }
  }
  EXPECT_GT(failed, 0u);
  // As many different names as failures: no filing is reported as failed twice.
  EXPECT_EQ(labels.size(), failed);
  const boost::json::object s = stats();
  EXPECT_EQ(count(s, "filings_failed"), failed);
  EXPECT_EQ(count(s, "filings_complete"), kThrottledFilings - failed);
  EXPECT_EQ(count(s, "requests_sent"), uint64_t{kThrottledFilings});
  EXPECT_EQ(count(s, "retries"), 0u);
  EXPECT_EQ(s.at("throttled_pause_seconds").to_number<double>(), 0.0);
}

TEST_F(AppRetryTest, TheSummaryIsWrittenWhenTheRunFails) {
  // In xbrl mode a failed filing fails the run.
  auto service = testing::start_xbrl_service();
  std::vector<std::string> env = archive_env();
  env.push_back("VELMARIK_API_KEY=key");
  env.push_back("VELMARIK_XBRL_ENDPOINT=" +
                testing::xbrl_service_url(*service, 500, "{}"));
  env.push_back("VELMARIK_STATS_FILE=" + stats_path());
  const std::string three =
      write_jobs(testing::job_record("X1") + testing::job_record("X2") +
                 testing::job_record("X3"));
  testing::ProcessResult r = testing::run_downloader(
      {"xbrl", three, work_ / "out", "2", "1", "false", "none"}, env);
  ASSERT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(testing::split_lines(r.out).size(), 3u);
  const boost::json::object s = stats();
  EXPECT_EQ(count(s, "filings"), 3u);
  EXPECT_EQ(count(s, "filings_failed"), 3u);
  EXPECT_EQ(count(s, "filings_complete"), 0u);
  // One call to the link service per filing; each was answered 500, so no link came back and no
  // document was fetched.
  EXPECT_EQ(count(s, "requests_sent"), 3u);
  EXPECT_EQ(count(s, "retries"), 0u);
  EXPECT_GT(s.at("wall_seconds").to_number<double>(), 0.0);
  EXPECT_GT(s.at("cpu_seconds").to_number<double>(), 0.0);
  EXPECT_GT(count(s, "peak_rss_bytes"), 1u << 20);
}

TEST_F(AppRetryTest, TheSummaryIsWrittenBeforeTheSignalEndsTheRun) {
  for (int i = 0; i < 4; ++i)
    serve(object(i), testing::zstd(filing_document(i)));
  // F2's answer is held back and filings go one at a time, so the run stays at F2 and F3 does not
  // start.
  script({{"/" + object(2), "hold=1"}});
  const std::string four = write_jobs(testing::job_record(filing_name(0)) +
                                      testing::job_record(filing_name(1)) +
                                      testing::job_record(filing_name(2)) +
                                      testing::job_record(filing_name(3)));
  std::vector<std::string> env = archive_env();
  env.push_back("VELMARIK_STATS_FILE=" + stats_path());
  env.push_back("VELMARIK_RETRIES=2");
  testing::ChildProcess child(
      {AD_BINARY, "sgml", four, work_ / "out", "1", "1", "true", "none"}, env);
  // Waiting for the events of F0 and F1 before the signal is what makes the counts below exact.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(child.read_line());
  child.send_signal(SIGTERM);
  testing::ProcessResult r = child.wait();
  // SIGTERM is 15, so 143, the status a shell gives for a process that signal ended.
  EXPECT_EQ(r.exit_status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err, "");
  const boost::json::object s = stats();
  // All four filings of the manifest count here, though F2 and F3 are neither complete nor failed;
  // the three requests are those of F0, F1 and F2.
  EXPECT_EQ(count(s, "filings"), 4u);
  EXPECT_EQ(count(s, "filings_complete"), 2u);
  EXPECT_EQ(count(s, "filings_failed"), 0u);
  EXPECT_EQ(count(s, "documents"), 2u);
  EXPECT_EQ(count(s, "requests_sent"), 3u);
  // Lists the whole work directory, so a leftover hidden file or a piece of F2 would show. The
  // throttling log is absent because this test uses the fixture's own server.
  EXPECT_EQ(testing::files_under(work_.path()),
            (std::vector<std::string>{
                "jobs.jsonl", std::string("out/") + kDate + "/F0.sgml",
                std::string("out/") + kDate + "/F1.sgml", "stats.json"}));
}

}  // namespace
}  // namespace ad
