/*
 * Small string helpers that depend on no locale.
 */
#include "base/text.h"

#include <algorithm>

namespace ad {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) {
      // Bytes outside A to Z, non-ASCII ones included, must match exactly.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = path.find('/');
    // Without a slash, substr(0, npos) takes the whole rest, which is the last component.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    // After a trailing slash this leaves an empty view, pushed by the next pass.
    path.remove_prefix(slash + 1);
  }
}

std::string library_version(std::string_view name, std::string_view running,
                            std::string_view built) {
  std::string line = std::string(name) + " " + std::string(running);
  if (running != built) line += " (built with " + std::string(built) + ")";
  return line;
}

}  // namespace ad
