// Runs tests/xbrl_service.py for the tests.

#include "xbrl_service.h"

#include <gtest/gtest.h>

#include <cctype>

#include "http/curl_http_client.h"
#include "main/environment.h"
#include "test_server.h"

namespace ad::testing {

struct XbrlService {
  // Members are destroyed in reverse order, so the process goes before the directory that holds
  // its request log and stderr file.
  TempDir dir;
  std::unique_ptr<ServiceProcess> process;
};

std::shared_ptr<XbrlService> start_xbrl_service() {
  const TestCerts& certs = test_certs();
  auto service = std::make_shared<XbrlService>();
  service->process = std::make_unique<ServiceProcess>(
      "xbrl_service.py",
      std::vector<std::string>{certs.server_cert, certs.server_key,
                               service->dir / "requests.jsonl"},
      service->dir / "stderr.txt");
  return service;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be undefined for isalnum and would index kHex out of
  // range. A slash, 0x2F, gives 2 and 15, hence %2F.
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string xbrl_service_url(const XbrlService& service, int status,
                             std::string_view body) {
  // Encoding keeps an ampersand or equals sign in the body from being read as part of the query's
  // own syntax.
  return "https://127.0.0.1:" + std::to_string(service.process->port()) +
         "/v3/get-s3-link?status=" + std::to_string(status) +
         "&body=" + percent_encode(body);
}

std::vector<boost::json::object> xbrl_service_requests(
    const XbrlService& service) {
  // The name must match the log path that start_xbrl_service passes to the script.
  return read_json_lines(service.dir / "requests.jsonl");
}

std::shared_ptr<HttpClient> make_xbrl_client() {
  auto client = CurlHttpClient::create(
      {.max_workers = 4,
       .extra_roots = {test_certs().ca_file, kExtraCaFileVar}});
  if (!client.ok()) {
    // ADD_FAILURE doesn't stop the test, so callers can receive null.
    ADD_FAILURE() << client.error().joined();
    return nullptr;
  }
  return *client;
}

}  // namespace ad::testing
