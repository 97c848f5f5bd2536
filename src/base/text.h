#pragma once

#include <string_view>

namespace ad {

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// case (HTTP header names, say). Pure; any thread.
bool iequals(std::string_view a, std::string_view b);

}  // namespace ad
