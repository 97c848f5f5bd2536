#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace ad {

/// Proxies taken from the environment, once. Upper-case HTTP_PROXY is
/// honoured only when REQUEST_METHOD is unset, since a CGI program gets
/// HTTP_PROXY from a client's "Proxy:" header. For each setting the
/// lower-case variable wins over the upper-case one; empty values count as
/// unset. Pure data; any thread.
struct ProxyEnv {
  std::string http;      // http_proxy, HTTP_PROXY
  std::string https;     // https_proxy, HTTPS_PROXY
  std::string all;       // all_proxy, ALL_PROXY
  std::string no_proxy;  // no_proxy, NO_PROXY: handed to libcurl as is

  static ProxyEnv from_env(const EnvLookup& env);

  /// The proxy for a URL of `scheme` (lower case): the scheme's own proxy,
  /// else the all-schemes one, else "" for a direct connection.
  std::string proxy_for(std::string_view scheme) const;
};

}  // namespace ad
