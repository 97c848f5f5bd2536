#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ad {

/// Refuses a name that names no file: empty, ending in "/", or ending in a
/// "." or ".." component (each names a directory). The message is
/// "refusing to write {name}: the name has no file name", the name
/// debug-quoted. Both output forms apply it. Pure; any thread.
Status check_file_name(std::string_view name);

/// Why the plain-file form refuses to store an item named `name`, or success.
/// Refused before any I/O: names holding a NUL byte (the path would be cut
/// short), absolute names and names with a ".." component (they would land
/// outside the output directory), then names that check_file_name refuses.
/// Messages name the item debug-quoted. Pure; any thread.
Status check_item_name(std::string_view name);

/// `dir`, then "/" unless `dir` is empty or already ends in "/", then `name`.
/// Pure; any thread.
std::string join_output_path(std::string_view dir, std::string_view name);

}  // namespace ad
