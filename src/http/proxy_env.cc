#include "http/proxy_env.h"

namespace ad {

ProxyEnv ProxyEnv::from_env(const EnvLookup& env) {
  auto pick = [&](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      if (name == nullptr) continue;
      if (auto value = env(name); value && !value->empty()) return *value;
    }
    return std::string();
  };
  bool cgi = env("REQUEST_METHOD").has_value();
  ProxyEnv out;
  out.http = pick("http_proxy", cgi ? nullptr : "HTTP_PROXY");
  out.https = pick("https_proxy", "HTTPS_PROXY");
  out.all = pick("all_proxy", "ALL_PROXY");
  out.no_proxy = pick("no_proxy", "NO_PROXY");
  return out;
}

std::string ProxyEnv::proxy_for(std::string_view scheme) const {
  const std::string* own = scheme == "http"    ? &http
                           : scheme == "https" ? &https
                                               : nullptr;
  if (own != nullptr && !own->empty()) return *own;
  return all;
}

}  // namespace ad
