// xbrl_download_url against a scripted local HTTPS service.

#include "fetch/xbrl_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "test_server.h"
#include "test_util.h"
#include "xbrl_service.h"

namespace ad {
namespace {

constexpr const char* kKey = "sec-filings/xbrl/D/A.json.zst";
constexpr const char* kApiKey = "SECRET-API-KEY-7f3";

using Chain = std::vector<std::string>;

class XbrlLinkTest : public ::testing::Test {
 protected:
  XbrlLinkTest()
      : service_(testing::start_xbrl_service()),
        client_(testing::make_xbrl_client()) {}

  Result<std::optional<std::string>> ask(std::string endpoint,
                                         std::string api_key = kApiKey) {
    return testing::run_task(xbrl_download_url(*client_, std::move(endpoint),
                                               std::move(api_key), kKey));
  }

  std::shared_ptr<testing::XbrlService> service_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(XbrlLinkTest, InterpretsTheAnswer) {
  const std::string failed =
      std::string("XBRL download-link request failed for ") + kKey;
  const std::string no_url = "XBRL download-link response has no download_url";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> url;  // when `chain` is empty
    Chain chain;  // expected error; a cause "*" is checked as present only
  };
  const Case cases[] = {
      {404, "not json", std::nullopt, {}},
      {404,
       R"({"success":true,"data":{"download_url":"https://x/y"}})",
       std::nullopt,
       {}},
      {200,
       R"({"success":true,"data":{"download_url":"https://x/y?a=1"}})",
       "https://x/y?a=1",
       {}},
      {201,
       R"( {"success":true,"data":{"download_url":""},"more":1} )",
       "",
       {}},
      {500,
       "{}",
       {},
       {"XBRL download-link request rejected for " + std::string(kKey), "*"}},
      {403,
       "",
       {},
       {"XBRL download-link request rejected for " + std::string(kKey), "*"}},
      {200, "not json", {}, {"error decoding response body", "*"}},
      {200, R"({"success":true} x)", {}, {"error decoding response body", "*"}},
      {200, "", {}, {"error decoding response body", "*"}},
      {200,
       R"({"success":false,"error":"no \"such\" key"})",
       {},
       {failed + R"(: "no \"such\" key")"}},
      {200, R"({"success":false})", {}, {failed + ": null"}},
      {200, R"([{"success":true}])", {}, {failed + ": null"}},
      {200,
       R"({"success":"true","error":{"a": [1, 2]}})",
       {},
       {failed + R"(: {"a":[1,2]})"}},
      {200,
       R"({"success":1,"error":null,"data":{"download_url":"u"}})",
       {},
       {failed + ": null"}},
      {200, R"({"success":true})", {}, {no_url}},
      {200, R"({"success":true,"data":{"download_url":5}})", {}, {no_url}},
      {200, R"({"success":true,"data":{"download_url":null}})", {}, {no_url}},
      {200, R"({"success":true,"download_url":"u"})", {}, {no_url}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto r = ask(testing::xbrl_service_url(*service_, c.status, c.body));
    if (c.chain.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(*r, c.url);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const Chain& got = r.error().chain();
    ASSERT_EQ(got.size(), c.chain.size()) << r.error().joined();
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.chain[i] != "*") {
        EXPECT_EQ(got[i], c.chain[i]);
      }
    }
    if (c.status >= 400) {
      EXPECT_NE(got[1].find(std::to_string(c.status)), std::string::npos);
    }
    EXPECT_EQ(r.error().joined().find(kApiKey), std::string::npos);
  }
}

// A redirect to another host (here "localhost" instead of "127.0.0.1", the
// same service) is followed without the key.
TEST_F(XbrlLinkTest, KeyIsNotSentToAnotherHostOnRedirect) {
  std::string target = testing::xbrl_service_url(
      *service_, 200, R"({"success":true,"data":{"download_url":"u"}})");
  target.replace(target.find("127.0.0.1"), 9, "localhost");
  std::string endpoint = testing::xbrl_service_url(*service_, 200, "");
  endpoint = endpoint.substr(0, endpoint.find('?')) +
             "?location=" + testing::percent_encode(target);
  auto r = ask(endpoint);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, std::optional<std::string>("u"));
  auto requests = testing::xbrl_service_requests(*service_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::request_header(requests[0], "authorization"),
            std::string("Bearer ") + kApiKey);
  bool present = true;
  testing::request_header(requests[1], "authorization", &present);
  EXPECT_FALSE(present);
  EXPECT_EQ(testing::request_header(requests[1], "host").rfind("localhost", 0),
            0u);
}

TEST_F(XbrlLinkTest, SendsTheKeyPathAndBearerHeader) {
  const std::string body =
      R"({"success":true,"data":{"download_url":"https://x/y"}})";
  const std::string endpoint = testing::xbrl_service_url(*service_, 200, body);
  for (std::string api_key : {std::string(kApiKey), std::string()}) {
    auto r = ask(endpoint, api_key);
    ASSERT_TRUE(r.ok()) << r.error().joined();
  }
  auto requests = testing::xbrl_service_requests(*service_);
  ASSERT_EQ(requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& req = requests[i];
    EXPECT_EQ(req.at("method").as_string(), "POST");
    EXPECT_TRUE(req.at("path").as_string().starts_with("/v3/get-s3-link?"));
    EXPECT_EQ(req.at("body").as_string(),
              R"({"path":"sec-filings/xbrl/D/A.json.zst"})");
    EXPECT_EQ(testing::request_header(req, "content-type"), "application/json");
  }
  EXPECT_EQ(testing::request_header(requests[0], "authorization"),
            std::string("Bearer ") + kApiKey);
  bool present = false;
  std::string empty =
      testing::request_header(requests[1], "authorization", &present);
  EXPECT_TRUE(present);
  EXPECT_TRUE(empty == "Bearer " || empty == "Bearer") << empty;
}

TEST_F(XbrlLinkTest, FailsBeforeSendingWhenTheRequestCannotBeMade) {
  const std::string failed =
      std::string("XBRL download-link request failed for ") + kKey;
  const std::string good = testing::xbrl_service_url(
      *service_, 200, R"({"success":true,"data":{"download_url":"u"}})");
  struct Case {
    std::string endpoint, api_key;
  };
  const std::string secret = kApiKey;
  const Case cases[] = {
      {good, secret + "\nX-Injected: 1"},
      {good, secret + "\r"},
      {good, secret + std::string(1, '\0')},
      {good, secret + "\x01"},
      {"not a url", secret},
  };
  for (const Case& c : cases) {
    auto r = ask(c.endpoint, c.api_key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain().size(), 2u) << r.error().joined();
    EXPECT_EQ(r.error().message(), failed);
    EXPECT_EQ(r.error().joined().find(kApiKey), std::string::npos)
        << r.error().joined();
  }
  EXPECT_TRUE(testing::xbrl_service_requests(*service_).empty());
}

TEST(XbrlEndpointTest, ReadsTheSetting) {
  struct Case {
    std::optional<std::string> value;
    std::string url;  // empty: fails naming the variable
  };
  const Case cases[] = {
      {std::nullopt, XbrlEndpoint::kDefault},
      {"", XbrlEndpoint::kDefault},
      {"https://h:1/v3/get-s3-link", "https://h:1/v3/get-s3-link"},
      {"https://127.0.0.1/x?y=1", "https://127.0.0.1/x?y=1"},
      {"http://127.0.0.1/v3/get-s3-link", ""},
      {"ftp://h/v3/get-s3-link", ""},
      {"https://", ""},
      {"api.example/v3/get-s3-link", ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[XbrlEndpoint::kVar] = *c.value;
    auto r = XbrlEndpoint::from_env(testing::fake_env(vars));
    if (c.url.empty()) {
      ASSERT_FALSE(r.ok()) << *c.value;
      EXPECT_TRUE(r.error().message().starts_with(XbrlEndpoint::kVar));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(r->url, c.url);
    }
  }
}

}  // namespace
}  // namespace ad
