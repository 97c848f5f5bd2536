#pragma once

#include <string_view>
#include <vector>

namespace ad {

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// case (HTTP header names, say). Pure; any thread.
bool iequals(std::string_view a, std::string_view b);

/// The components of `path` between its "/" separators, in order, empty ones
/// included: "a//b/" gives "a", "", "b", "" and "" gives one empty
/// component. The views point into `path`. Pure; any thread.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace ad
