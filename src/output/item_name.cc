/*
 * Checks names as text alone, with no I/O, and joins them to a directory; check_item_name ends in
 * check_file_name.
 */
#include "output/item_name.h"

#include <algorithm>
#include <string>

#include "base/debug_quote.h"
#include "base/text.h"

namespace ad {

namespace {

bool has_parent_component(std::string_view name) {
  return std::ranges::count(split_path(name), "..") > 0;
}

}  // namespace

Status check_file_name(std::string_view name) {
  // Without a "/", rfind gives npos and npos + 1 wraps to 0, so the whole name is checked; "a/b/"
  // leaves "", which is refused.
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
  // An empty `dir` gets no "/", which would turn a relative name into an absolute one.
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += name;
  return path;
}

}  // namespace ad
