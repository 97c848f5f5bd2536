#include "output/item_name.h"

#include <string>

#include "base/debug_quote.h"

namespace ad {

namespace {

bool has_parent_component(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Status check_file_name(std::string_view name) {
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") {
    return Error("refusing to write " + debug_quote(name) +
                 ": the name has no file name");
  }
  return {};
}

Status check_item_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return Error("refusing to write " + debug_quote(name) +
                 ": the name contains a NUL byte");
  }
  if (name.starts_with('/') || has_parent_component(name)) {
    return Error("refusing to write " + debug_quote(name) +
                 " outside the output directory");
  }
  return check_file_name(name);
}

std::string join_output_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace ad
