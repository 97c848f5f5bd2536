// Network faults through the built binary: in a run of several jobs one job
// meets the fault, gets its exact error event and stores nothing, and the
// other jobs complete with their bytes, in plain files and in a tar batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>
#include <regex>

#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::zstd;

constexpr const char* kDate = "2024-01-02";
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

class AppFaultTest : public ::testing::Test {
 protected:
  AppFaultTest() {
    std::filesystem::create_directories(archive_ / kDate);
    for (const char* accession : kGood) {
      testing::write_file(archive_.path() + sgml_path(accession),
                          zstd(plain(accession)));
    }
    // Not zstd, so it would be stored as fetched.
    std::string fault_body;
    for (int i = 0; i < 100000; ++i) fault_body += char('a' + i % 26);
    testing::write_file(archive_.path() + sgml_path(kFault), fault_body);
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

  std::vector<std::string> env() const {
    return {"VELMARIK_SGML_BASE_URL=" + server_.url(""),
            "VELMARIK_TAR_BASE_URL=" + server_.url(""),
            "VELMARIK_EXTRA_CA_FILE=" + work_ / "cas.pem"};
  }

  // Scripts the fault job's answer with `query`.
  void script(const std::string& query) {
    testing::write_file(archive_ / ".script.json",
                        "{\"" + sgml_path(kFault) + "\":\"" + query + "\"}");
  }

  testing::TempDir archive_, work_, empty_;
  testing::TestServer server_{archive_.path()};
  testing::TestServer untrusted_{empty_.path(),
                                 testing::test_certs().untrusted_cert,
                                 testing::test_certs().untrusted_key};
  testing::TestServer other_host_{empty_.path(),
                                  testing::test_certs().other_host_cert,
                                  testing::test_certs().other_host_key};
  testing::Canary canary_;
};

TEST_F(AppFaultTest, OneJobMeetsTheFaultTheOthersComplete) {
  const std::string url = server_.url(sgml_path(kFault));
  const std::string sent = "request failed: " + url + ": ";
  const std::string canary = "127.0.0.1:" + std::to_string(canary_.port());
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x";
  struct Case {
    std::string name;
    std::string query;  // scripts the fault job's answer
    // The error chain after the label: exactly `chain`, or when `pattern`
    // is set, `chain` followed by text matching it (libcurl's words with
    // times and byte counts that vary from run to run).
    std::string chain;
    std::string pattern = "";
    bool short_limit = false;        // run the build with a 2 s request limit
    std::string memory_budget = "";  // VELMARIK_MEMORY_BUDGET, when set
  };
  const Case cases[] = {
      {"connection refused", "location=" + closed, sent,
       R"(Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: )"
       R"(Couldn't connect to server)"},
      {"reset before the head", "reset=1",
       sent + "Recv failure: Connection reset by peer"},
      // Once the head is in, the client's own words stand alone.
      {"reset mid-body", "reset_after=5000",
       "Recv failure: Connection reset by peer"},
      {"body shorter than Content-Length", "truncate=5000",
       "transfer closed with 95000 bytes remaining to read"},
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
      {"stall before the head", "stall=1", sent,
       R"(Operation timed out after \d+ milliseconds with 0 bytes received)",
       true},
      {"stalled body", "stall_after=5000", "",
       R"(Operation timed out after \d+ milliseconds with 5000 out of )"
       R"(100000 bytes received)",
       true},
      {"redirect loop", "location=" + sgml_path(kFault),
       sent + "Maximum (10) redirects followed"},
      // Only http and https are followed; the canary tells that no
      // connection was even tried.
      {"redirect to ftp", "location=ftp://" + canary + "/x",
       sent + "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"redirect to file", "location=file:///etc/passwd",
       sent + "Protocol \"file\" not supported or disabled in libcurl"},
      {"redirect to gopher", "location=gopher://" + canary + "/x",
       sent + "Protocol \"gopher\" not supported or disabled in libcurl"},
      {"redirect to dict", "location=dict://" + canary + "/d:x",
       sent + "Protocol \"dict\" not supported or disabled in libcurl"},
      {"redirect to scp", "location=scp://" + canary + "/x",
       sent + "Protocol \"scp\" not supported or disabled in libcurl"},
      {"untrusted certificate", "location=" + untrusted_.url("/x"),
       sent + "SSL certificate problem: unable to get local issuer "
              "certificate"},
      {"certificate for another host", "location=" + other_host_.url("/x"),
       sent + "SSL: no alternative certificate subject name matches target "
              "host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    for (const std::string cap : {"none", "1048576"}) {
      SCOPED_TRACE(c.name + ", TAR_MAX_BYTES " + cap);
      script(c.query);
      std::string manifest;
      for (const char* accession : {kGood[0], kFault, kGood[1]}) {
        manifest += std::string("{\"filingDate\":\"") + kDate +
                    "\",\"accession\":\"" + accession + "\"}\n";
      }
      testing::write_file(work_ / "jobs.jsonl", manifest);
      const std::string out = work_ / (std::to_string(&c - cases) + "-" + cap);
      std::vector<std::string> vars = env();
      if (!c.memory_budget.empty()) {
        vars.push_back("VELMARIK_MEMORY_BUDGET=" + c.memory_budget);
      }
      auto r = testing::run_process(
          {c.short_limit ? AD_SHORT_TIMEOUT_BINARY : AD_BINARY, "sgml",
           work_ / "jobs.jsonl", out, "3", "2", "true", cap},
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
        EXPECT_EQ(message, c.chain);
      } else {
        EXPECT_TRUE(message.starts_with(c.chain)) << message;
        EXPECT_TRUE(std::regex_match(message.substr(c.chain.size()),
                                     std::regex(c.pattern)))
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
}

}  // namespace
}  // namespace ad
