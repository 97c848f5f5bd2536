/*
 * Checks which environment variables choose the proxy for http and for https, and where the
 * no-proxy list comes from. Each case builds a small environment as a map, wraps it with fake_env
 * so that the process's own variables play no part, and compares the three results.
 */
#include "http/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_server.h"

namespace ad {
namespace {

TEST(ProxyEnvTest, PicksTheProxyForEachScheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string http, https, no_proxy;
  };
  // Under CGI a request's Proxy header arrives as HTTP_PROXY, so a client could name the proxy.
  // REQUEST_METHOD marks that setting, and the upper-case name is then passed over.
  const Case cases[] = {
      {"none", {}, "", "", ""},
      {"lower case wins",
       {{"http_proxy", "h"},
        {"HTTP_PROXY", "H"},
        {"https_proxy", "s"},
        {"HTTPS_PROXY", "S"}},
       "h",
       "s",
       ""},
      {"upper case", {{"HTTP_PROXY", "H"}, {"HTTPS_PROXY", "S"}}, "H", "S", ""},
      {"HTTP_PROXY ignored under CGI",
       {{"HTTP_PROXY", "H"}, {"REQUEST_METHOD", "GET"}},
       "",
       "",
       ""},
      {"http_proxy kept under CGI",
       {{"http_proxy", "h"}, {"REQUEST_METHOD", "GET"}},
       "h",
       "",
       ""},
      {"all as fallback",
       {{"ALL_PROXY", "A"}, {"https_proxy", "s"}},
       "A",
       "s",
       ""},
      {"lower all wins",
       {{"all_proxy", "a"}, {"ALL_PROXY", "A"}},
       "a",
       "a",
       ""},
      {"empty counts as unset",
       {{"https_proxy", ""},
        {"HTTPS_PROXY", "S"},
        {"no_proxy", ""},
        {"NO_PROXY", "n"}},
       "",
       "S",
       "n"},
      {"no_proxy", {{"no_proxy", "a.example,b"}}, "", "", "a.example,b"},
  };
  for (const Case& c : cases) {
    ProxyEnv proxies = ProxyEnv::from_env(testing::fake_env(c.env));
    EXPECT_EQ(proxies.proxy_for("http"), c.http) << c.name;
    EXPECT_EQ(proxies.proxy_for("https"), c.https) << c.name;
    EXPECT_EQ(proxies.no_proxy, c.no_proxy) << c.name;
  }
}

}  // namespace
}  // namespace ad
