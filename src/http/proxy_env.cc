/*
 * Picks a proxy by exact scheme; an empty own entry, or any other scheme, falls back to `all`.
 */
#include "http/proxy_env.h"

namespace ad {

std::string ProxyEnv::proxy_for(std::string_view scheme) const {
  const std::string* own = scheme == "http"    ? &http
                           : scheme == "https" ? &https
                                               : nullptr;
  if (own != nullptr && !own->empty()) return *own;
  return all;
}

}  // namespace ad
