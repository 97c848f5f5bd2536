#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ad {

/// Appends `piece` to the item name `so_far`: after a "/" unless `so_far` is
/// empty or already ends in "/"; a piece beginning with "/" replaces the whole
/// of `so_far`. Pieces are taken as they are; names that escape the output
/// directory are refused later, when written. Pure; any thread.
void join_piece(std::string& so_far, std::string_view piece);

/// The item name made of `pieces` joined in order by join_piece, starting
/// from the empty text. Pure; any thread.
std::string join_item_name(std::initializer_list<std::string_view> pieces);

/// The last usable component of `path`: split at "/", empty and "."
/// components dropped. Fails with "invalid archive filename: {:?}" (the whole
/// path debug-quoted) when nothing remains or the last component is "..".
/// Pure; any thread.
Result<std::string> file_name(std::string_view path);

/// The stored name of a document named `name`: without a trailing ".zst"
/// when `decompress` is true, with exactly one when it is false (appended
/// only if missing). Byte-exact, case-sensitive. Pure; any thread.
std::string document_output_name(std::string_view name, bool decompress);

}  // namespace ad
