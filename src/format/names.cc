/*
 * Builds item names and takes them apart purely as text: pieces are joined with slashes, a path is
 * cut to its last usable component, and a ".zst" ending is added or removed.
 */
#include "format/names.h"

#include "base/debug_quote.h"
#include "base/text.h"

namespace ad {
namespace {

constexpr std::string_view kZstSuffix = ".zst";

}  // namespace

void join_piece(std::string& so_far, std::string_view piece) {
  if (piece.starts_with('/')) {
    so_far.assign(piece);
    return;
  }
  // An empty piece still brings its slash: "a" then "" gives "a/".
  if (!so_far.empty() && !so_far.ends_with('/')) so_far.push_back('/');
  so_far.append(piece);
}

std::string join_item_name(std::initializer_list<std::string_view> pieces) {
  std::string name;
  for (std::string_view piece : pieces) join_piece(name, piece);
  return name;
}

Result<std::string> file_name(std::string_view path) {
  std::string_view last;
  for (std::string_view piece : split_path(path)) {
    // ".." is kept as a candidate, so "a/.." fails below instead of yielding "a".
    if (!piece.empty() && piece != ".") last = piece;
  }
  if (last.empty() || last == "..") {
    return Error("invalid archive filename: " + debug_quote(path));
  }
  return std::string(last);
}

std::string document_output_name(std::string_view name, bool decompress) {
  const bool compressed_named = name.ends_with(kZstSuffix);
  if (decompress) {
    // Removes one suffix only: "a.zst.zst" becomes "a.zst".
    if (compressed_named) name.remove_suffix(kZstSuffix.size());
    return std::string(name);
  }
  std::string out(name);
  if (!compressed_named) out.append(kZstSuffix);
  return out;
}

}  // namespace ad
