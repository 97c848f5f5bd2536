#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ad {

/// Raw environment lookup: the value's bytes, or nothing when unset. Code
/// reads the environment only through this seam, so tests can drive it.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The process environment, through getenv. Read it before threads that
/// could change the environment start; nothing here does.
EnvLookup process_env();

}  // namespace ad
