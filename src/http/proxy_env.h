#pragma once

#include <string>
#include <string_view>

namespace ad {

/// The proxies of a run, as the environment gave them (the start-up reads
/// http_proxy and its kin): each a proxy URL, or "" for none. Pure data; any
/// thread.
struct ProxyEnv {
  std::string http = {};      // for http:// URLs
  std::string https = {};     // for https:// URLs
  std::string all = {};       // for either, when its own is ""
  std::string no_proxy = {};  // hosts reached directly: handed to libcurl as is

  /// The proxy for a URL of `scheme` (lower case): the scheme's own proxy,
  /// else the all-schemes one, else "" for a direct connection.
  std::string proxy_for(std::string_view scheme) const;
};

}  // namespace ad
