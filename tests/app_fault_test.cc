// Network faults through the built binary: in a run of several jobs one job
// meets the fault, gets its error event (our words exactly, libcurl's only as
// a cause that is there) and stores nothing, and the other jobs complete with
// their bytes, in plain files and in a tar batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "app_fixture.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

constexpr const char* kFault = "FAULT";
const char* const kGood[] = {"GOOD1", "GOOD2"};

std::string sgml_path(const std::string& accession) {
  return std::string("/") + kDate + "/" + accession + ".sgml.zst";
}

// The paths of the complete events, sorted, and the error events' messages
// after the label, by accession.
struct Events {
  std::vector<std::string> complete;
  std::map<std::string, std::string> error;
};

Events parse_events(const std::string& out) {
  Events events;
  for (const auto& line : testing::split_lines(out)) {
    auto event = boost::json::parse(line).as_object();
    if (event.at("type") == "complete") {
      for (const auto& path : event.at("paths").as_array()) {
        events.complete.emplace_back(path.as_string());
      }
    } else {
      std::string message(event.at("message").as_string());
      std::string label = std::string("filing_date=") + kDate + " accession=";
      size_t colon = message.find(": ");
      events.error[message.substr(label.size(), colon - label.size())] =
          message.substr(colon + 2);
    }
  }
  std::sort(events.complete.begin(), events.complete.end());
  return events;
}

// One fault, met by the middle one of three jobs. In `query` and `chain`,
// {url} stands for the fault job's URL, {closed} for a loopback port that
// nothing listens on, {canary} for a testing::Canary's host and port, and
// {untrusted} and {other_host} for the URLs of servers with an untrusted
// certificate and with one for another host name.
struct Case {
  std::string name;
  std::string query;  // scripts the fault job's answer
  // The error chain after the label: exactly `chain`, or when `pattern` is
  // set, `chain` followed by text matching it.
  std::string chain;
  std::string pattern = "";
  bool short_limit = false;        // run the build with a 2 s request limit
  std::string memory_budget = "";  // VELMARIK_MEMORY_BUDGET, when set
};

const std::string kSent = "request failed: {url}: ";
// The cause in libcurl's words: their wording is libcurl's to change, so
// only their presence is checked.
const std::string kCause = ".+";

const Case kCases[] = {
    {"connection refused", "location=https://127.0.0.1:{closed}/x", kSent,
     kCause},
    {"reset before the head", "reset=1", kSent, kCause},
    // Once the head is in, the client's own words stand alone.
    {"reset mid-body", "reset_after=5000", "", kCause},
    {"body shorter than Content-Length", "truncate=5000", "", kCause},
    // The body's end must not be in doubt.
    {"Content-Length past 64 bits", "content_length=99999999999999999999999",
     "malformed response: invalid Content-Length "
     "\"99999999999999999999999\""},
    {"Content-Length not a number", "content_length=12abc",
     "malformed response: invalid Content-Length \"12abc\""},
    {"two Content-Lengths that disagree", "second_length=7",
     "malformed response: conflicting Content-Length values"},
    // Bodies are held within the memory budget: an announced one is
    // refused before it is read, an unannounced one once it outgrows it.
    {"announced body past the memory budget", "",
     "response body does not fit in memory: 100000 bytes exceed the "
     "memory budget of 50000 bytes (VELMARIK_MEMORY_BUDGET)",
     "", false, "50000"},
    {"endless body past the memory budget", "endless=30000000",
     "response body does not fit in memory: ",
     R"(\d+ bytes exceed the memory budget of 1000000 bytes )"
     R"(\(VELMARIK_MEMORY_BUDGET\))",
     false, "1000000"},
    {"stall before the head", "stall=1", kSent, kCause, true},
    {"stalled body", "stall_after=5000", "", kCause, true},
    {"redirect loop", "location=" + sgml_path(kFault), kSent, kCause},
    // Only http and https are followed; the canary tells that no
    // connection was even tried.
    {"redirect to ftp", "location=ftp://{canary}/x", kSent, kCause},
    {"redirect to file", "location=file:///etc/passwd", kSent, kCause},
    {"redirect to gopher", "location=gopher://{canary}/x", kSent, kCause},
    {"redirect to dict", "location=dict://{canary}/d:x", kSent, kCause},
    {"redirect to scp", "location=scp://{canary}/x", kSent, kCause},
    {"untrusted certificate", "location={untrusted}/x", kSent, kCause},
    {"certificate for another host", "location={other_host}/x", kSent, kCause},
};

// One case a test, so that ctest runs them side by side (two of them wait
// out the request time limit).
class AppFaultTest : public testing::ArchiveFixture,
                     public ::testing::WithParamInterface<size_t> {
 protected:
  AppFaultTest() {
    for (const char* accession : kGood) {
      serve(sgml_path(accession), zstd(plain(accession)));
    }
    // Not zstd, so it would be stored as fetched.
    std::string fault_body;
    for (int i = 0; i < 100000; ++i) fault_body += char('a' + i % 26);
    serve(sgml_path(kFault), fault_body);
    // Trusted: the archive's CA and the CA of the certificate for another
    // host, so that only the host name fails there.
    testing::write_file(
        work_ / "cas.pem",
        testing::read_file(server_.ca_file()) +
            testing::read_file(testing::test_certs().other_host_ca_file));
  }

  static std::string plain(const std::string& accession) {
    return "<SGML>" + accession + "</SGML>";
  }

  // `text` with the case's placeholders filled in, starting the servers
  // that they name.
  std::string expand(std::string text) {
    const auto& certs = testing::test_certs();
    auto fill = [&](const std::string& name, auto value) {
      for (size_t at; (at = text.find(name)) != std::string::npos;) {
        text.replace(at, name.size(), value());
      }
    };
    fill("{url}", [&] { return server_.url(sgml_path(kFault)); });
    fill("{closed}", [] { return std::to_string(testing::closed_port()); });
    fill("{canary}",
         [&] { return "127.0.0.1:" + std::to_string(canary_.port()); });
    fill("{untrusted}", [&] {
      untrusted_.emplace(empty_.path(), certs.untrusted_cert,
                         certs.untrusted_key);
      return untrusted_->url("");
    });
    fill("{other_host}", [&] {
      other_host_.emplace(empty_.path(), certs.other_host_cert,
                          certs.other_host_key);
      return other_host_->url("");
    });
    return text;
  }

  testing::TempDir empty_;
  std::optional<testing::TestServer> untrusted_, other_host_;
  testing::Canary canary_;
};

TEST_P(AppFaultTest, OneJobMeetsTheFaultTheOthersComplete) {
  const Case& c = kCases[GetParam()];
  const std::string chain = expand(c.chain);
  script({{sgml_path(kFault), expand(c.query)}});
  const std::string jobs =
      write_jobs(testing::job_record(kGood[0]) + testing::job_record(kFault) +
                 testing::job_record(kGood[1]));
  std::vector<std::string> vars = {
      "VELMARIK_SGML_BASE_URL=" + server_.url(""),
      "VELMARIK_EXTRA_CA_FILE=" + work_ / "cas.pem"};
  if (!c.memory_budget.empty()) {
    vars.push_back("VELMARIK_MEMORY_BUDGET=" + c.memory_budget);
  }
  for (const std::string cap : {"none", "1048576"}) {
    SCOPED_TRACE(c.name + ", TAR_MAX_BYTES " + cap);
    const std::string out = work_ / ("out-" + cap);
    auto r = testing::run_process(
        {c.short_limit ? AD_SHORT_TIMEOUT_BINARY : AD_BINARY, "sgml", jobs, out,
         "3", "2", "true", cap},
        vars);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(canary_.touched());
    const std::string date_dir = out + "/" + kDate + "/";
    const std::string batch = out + "/batch_000001.tar";
    Events events = parse_events(r.out);
    EXPECT_EQ(events.error.size(), 1u) << r.out;
    const std::string message = events.error[kFault];
    if (c.pattern.empty()) {
      EXPECT_EQ(message, chain);
    } else {
      EXPECT_TRUE(message.starts_with(chain)) << message;
      EXPECT_TRUE(
          std::regex_match(message.substr(chain.size()), std::regex(c.pattern)))
          << message;
    }
    if (cap == "none") {
      EXPECT_EQ(events.complete,
                (std::vector<std::string>{date_dir + "GOOD1.sgml",
                                          date_dir + "GOOD2.sgml"}));
      EXPECT_EQ(testing::files_under(out),
                (std::vector<std::string>{"2024-01-02/GOOD1.sgml",
                                          "2024-01-02/GOOD2.sgml"}));
      for (const char* accession : kGood) {
        EXPECT_EQ(testing::read_file(date_dir + accession + ".sgml"),
                  plain(accession));
      }
    } else {
      EXPECT_EQ(events.complete, (std::vector<std::string>{batch, batch}));
      EXPECT_EQ(testing::files_under(out),
                std::vector<std::string>{"batch_000001.tar"});
      EXPECT_EQ(testing::tar_members(batch),
                (std::map<std::string, std::string>{
                    {"2024-01-02/GOOD1.sgml", plain("GOOD1")},
                    {"2024-01-02/GOOD2.sgml", plain("GOOD2")}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, AppFaultTest,
                         ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return testing::test_name(kCases[info.param].name);
                         });

}  // namespace
}  // namespace ad
