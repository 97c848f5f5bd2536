#pragma once

#include <string>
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

/// "{name} {running}", the version of a library as loaded, followed by
/// " (built with {built})" when the headers the program was built with name
/// another. Pure; any thread.
std::string library_version(std::string_view name, std::string_view running,
                            std::string_view built);

}  // namespace ad
