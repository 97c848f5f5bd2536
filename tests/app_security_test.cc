// Security properties of whole runs of the built binary: the API key goes
// to the download-link service only, only http and https URLs are fetched,
// and no input turns TLS verification off.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <functional>

#include "app_fixture.h"
#include "xbrl_service.h"

namespace ad {
namespace {

using testing::kDate;
using testing::zstd;

using testing::kApiKey;
const char* const kAccessions[] = {"X1", "X2"};

std::string manifest(const std::string& extra = "") {
  std::string text;
  for (const char* accession : kAccessions) {
    text += testing::job_record(accession, extra);
  }
  return text;
}

std::string object_key(const char* accession) {
  return std::string("sec-filings/xbrl/") + kDate + "/" + accession +
         ".json.zst";
}

std::string answer(const std::string& download_url) {
  return "{\"success\":true,\"data\":{\"download_url\":\"" + download_url +
         "\"}}";
}

// The endpoint of `service` scripted to redirect (307) to `target`.
std::string redirecting(const testing::XbrlService& service,
                        const std::string& target) {
  std::string url = testing::xbrl_service_url(service, 200, "");
  return url.substr(0, url.find('?')) +
         "?location=" + testing::percent_encode(target);
}

class AppSecurityTest : public testing::ArchiveFixture {
 protected:
  AppSecurityTest() {
    serve("facts.json.zst", zstd("{\"facts\":1}"));
    for (const char* accession : kAccessions) {
      serve(std::string(kDate) + "/" + accession + ".sgml.zst",
            zstd("<SGML/>"));
    }
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("VELMARIK_SGML_BASE_URL=" + server_.url(""));
    extra.push_back(std::string("VELMARIK_API_KEY=") + kApiKey);
    return extra;
  }

  testing::ProcessResult run(const std::string& mode,
                             const std::vector<std::string>& env,
                             const std::string& jobs = manifest()) {
    std::filesystem::remove_all(out());
    return testing::run_downloader(
        {mode, write_jobs(jobs), out(), "2", "1", "true", "none"}, env);
  }

  std::string out() const { return work_ / "out"; }
};

// The key reaches the endpoint and nothing else, also when the service
// redirects the request elsewhere: libcurl sends a custom Authorization
// header on a redirect only to the same scheme, host and port.
TEST_F(AppSecurityTest, KeyGoesToTheServiceEndpointOnly) {
  const std::string found = answer(server_.url("/facts.json.zst"));
  struct Case {
    std::string name;
    // Where the endpoint's `service` redirects to, with `other`, a second
    // service, and `plain`, a plain HTTP server, at hand.
    std::function<std::string(const testing::XbrlService& service,
                              const testing::XbrlService& other,
                              const testing::TestServer& plain)>
        target;
    bool found;  // the target answers with the object's URL
  };
  const Case cases[] = {
      {"another host",
       [&](const auto& service, const auto&, const auto&) {
         std::string url = testing::xbrl_service_url(service, 200, found);
         return url.replace(url.find("127.0.0.1"), 9, "localhost");
       },
       true},
      {"another port on the same host",
       [&](const auto&, const auto& other, const auto&) {
         return testing::xbrl_service_url(other, 200, found);
       },
       true},
      // The plain server echoes the request body, which is no answer.
      {"plain http on another port",
       [](const auto&, const auto&, const auto& plain) {
         return plain.url("/v3/get-s3-link");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = testing::start_xbrl_service();
    auto other = testing::start_xbrl_service();
    testing::TempDir plain_root;
    testing::TestServer plain(plain_root.path(), "", "");
    const std::string endpoint =
        redirecting(*service, c.target(*service, *other, plain));
    auto r = run("xbrl", env({"VELMARIK_EXTRA_CA_FILE=" + server_.ca_file(),
                              "VELMARIK_XBRL_ENDPOINT=" + endpoint}));
    std::vector<std::string> events;
    for (const char* accession : kAccessions) {
      events.push_back(
          c.found ? "{\"paths\":[\"" + out() + "/" + kDate + "/" + accession +
                        ".json\"],\"type\":\"complete\"}"
                  : std::string("{\"message\":\"filing_date=") + kDate +
                        " accession=" + accession +
                        ": XBRL download-link request failed for " +
                        object_key(accession) + ": null\",\"type\":\"error\"}");
    }
    auto printed = testing::split_lines(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, events);
    EXPECT_EQ(r.exit_status, c.found ? 0 : 1) << r.err;
    EXPECT_EQ(r.err.find(kApiKey), std::string::npos) << r.err;
    for (const std::string& file : testing::files_under(out())) {
      EXPECT_EQ(testing::read_file(out() + "/" + file).find(kApiKey),
                std::string::npos)
          << file;
    }

    // Each job's first request, at the endpoint, carries the key; its
    // redirected one does not, nor does any request to the archive.
    std::vector<boost::json::object> elsewhere;
    for (const auto& request : testing::xbrl_service_requests(*other)) {
      elsewhere.push_back(request);
    }
    for (const auto& request : plain.requests()) elsewhere.push_back(request);
    size_t keyed = 0;
    for (const auto& request : testing::xbrl_service_requests(*service)) {
      if (request.at("path").as_string() ==
          endpoint.substr(endpoint.find("/v3/"))) {
        EXPECT_EQ(testing::request_header(request, "authorization"),
                  std::string("Bearer ") + kApiKey);
        ++keyed;
      } else {
        elsewhere.push_back(request);
      }
    }
    EXPECT_EQ(keyed, 2u);
    EXPECT_EQ(elsewhere.size(), 2u);
    for (const auto& request : server_.requests()) elsewhere.push_back(request);
    for (const auto& request : elsewhere) {
      EXPECT_EQ(boost::json::serialize(request).find(kApiKey),
                std::string::npos)
          << boost::json::serialize(request);
    }
  }
}

// A download URL of any other scheme fails its job before any connection,
// whatever it points at. (Redirects to these schemes: app_fault_test.cc.)
TEST_F(AppSecurityTest, DownloadUrlOfAnotherSchemeIsNotFetched) {
  auto service = testing::start_xbrl_service();
  testing::Canary canary;
  const std::string at = "127.0.0.1:" + std::to_string(canary.port());
  testing::write_file(work_ / "secret.txt", "local file");
  for (const std::string& url :
       {"ftp://" + at + "/x", "file://" + work_ / "secret.txt",
        "gopher://" + at + "/x", "dict://" + at + "/d:x",
        "scp://" + at + "/x"}) {
    const std::string scheme = url.substr(0, url.find(':'));
    SCOPED_TRACE(scheme);
    auto r =
        run("xbrl",
            env({"VELMARIK_EXTRA_CA_FILE=" + server_.ca_file(),
                 "VELMARIK_XBRL_ENDPOINT=" +
                     testing::xbrl_service_url(*service, 200, answer(url))}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: one or more XBRL downloads failed\n");
    std::vector<std::string> events;
    for (const char* accession : kAccessions) {
      events.push_back(std::string("{\"message\":\"filing_date=") + kDate +
                       " accession=" + accession + ": request failed: " + url +
                       ": Protocol \\\"" + scheme +
                       "\\\" not supported or disabled in "
                       "libcurl\",\"type\":\"error\"}");
    }
    auto printed = testing::split_lines(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, events);
    EXPECT_FALSE(canary.touched());
    EXPECT_EQ(testing::files_under(out()), std::vector<std::string>{});
  }
}

// Nothing in the environment or the manifest makes the program trust a
// server that its roots and VELMARIK_EXTRA_CA_FILE do not vouch for, nor
// skip the check: every job fails on the test server's certificate.
TEST_F(AppSecurityTest, NoInputTurnsTlsVerificationOff) {
  const std::string ca = server_.ca_file();
  std::filesystem::create_directories(work_ / "certs");
  std::filesystem::copy_file(ca, work_ / "certs/ca.pem");
  auto rehash = testing::run_process({"openssl", "rehash", work_ / "certs"});
  ASSERT_EQ(rehash.exit_status, 0) << rehash.err;
  std::filesystem::create_directories(work_ / "home");
  testing::write_file(work_ / "home/.curlrc",
                      "insecure\ncacert = " + ca + "\n");
  testing::TempDir empty;
  testing::TestServer untrusted_proxy(empty.path(),
                                      testing::test_certs().untrusted_cert,
                                      testing::test_certs().untrusted_key);
  testing::TestServer tunnel(empty.path(), "", "");
  testing::TestServer tls_tunnel(empty.path());

  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string failure;  // the client's words; empty: the jobs complete
    // The proxy that must have tunnelled the requests, if any.
    const testing::TestServer* proxy = nullptr;
  };
  const std::string untrusted =
      "SSL certificate problem: unable to get local issuer certificate";
  const Case cases[] = {
      // The one supported way, so that the failures below are the check's.
      {"extra CA file", {"VELMARIK_EXTRA_CA_FILE=" + ca}, ""},
      {"nothing", {}, untrusted},
      {"curl's and OpenSSL's CA variables",
       {"CURL_CA_BUNDLE=" + ca, "SSL_CERT_FILE=" + ca,
        "SSL_CERT_DIR=" + work_ / "certs"},
       untrusted},
      {"switches of other tools",
       {"CURL_SSL_NO_VERIFY=1", "CURLOPT_SSL_VERIFYPEER=0", "CURL_INSECURE=1",
        "GIT_SSL_NO_VERIFY=1", "NODE_TLS_REJECT_UNAUTHORIZED=0",
        "PYTHONHTTPSVERIFY=0", "SSL_NO_VERIFY=1"},
       untrusted},
      {"curl's own configuration file",
       {"HOME=" + work_ / "home", "CURL_HOME=" + work_ / "home"},
       untrusted},
      {"a trusted https proxy",
       {"VELMARIK_EXTRA_CA_FILE=" + ca, "https_proxy=" + tls_tunnel.url("")},
       "",
       &tls_tunnel},
      // Only the proxy's certificate is wrong here.
      {"an https proxy with an untrusted certificate",
       {"VELMARIK_EXTRA_CA_FILE=" + ca,
        "https_proxy=" + untrusted_proxy.url("")},
       untrusted},
      // The proxy passes the bytes; the server is still checked.
      {"a tunnelling proxy",
       {"https_proxy=" + tunnel.url("")},
       untrusted,
       &tunnel},
  };
  // Keys a manifest might be thought to pass on: they are ignored.
  const std::string tempting =
      ",\"insecure\":true,\"verify\":false,"
      "\"caFile\":\"" +
      ca + "\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tunnelled = c.proxy ? c.proxy->requests().size() : 0;
    auto r = run("sgml", env(c.env), manifest(tempting));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> events;
    for (const char* accession : kAccessions) {
      const std::string url =
          server_.url(std::string("/") + kDate + "/" + accession + ".sgml.zst");
      events.push_back(c.failure.empty()
                           ? "{\"paths\":[\"" + out() + "/" + kDate + "/" +
                                 accession + ".sgml\"],\"type\":\"complete\"}"
                           : std::string("{\"message\":\"filing_date=") +
                                 kDate + " accession=" + accession +
                                 ": request failed: " + url + ": " + c.failure +
                                 "\",\"type\":\"error\"}");
    }
    auto printed = testing::split_lines(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, events);
    if (c.proxy) {
      // One CONNECT per connection; the two jobs may share one.
      EXPECT_GT(c.proxy->requests().size(), tunnelled);
    }
    if (c.failure.empty()) continue;
    EXPECT_EQ(testing::files_under(out()), std::vector<std::string>{});
  }
  // No request got past a handshake but those of the trusted runs.
  EXPECT_EQ(server_.requests().size(), 4u);
}

}  // namespace
}  // namespace ad
