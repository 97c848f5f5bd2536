/*
 * Each call asks getenv afresh and copies the value; set but empty gives "".
 */
#include "main/env.h"

#include <cstdlib>

namespace ad {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace ad
