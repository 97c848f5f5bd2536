#pragma once

#include <cstddef>

namespace ad {

/// How deep JSON containers may nest in anything the run parses (manifest
/// lines, documents it checks, the link service's answers). The next level is
/// refused before a parser's own stack can grow without bound; one figure, so
/// that a document is accepted or refused alike wherever it is read.
inline constexpr std::size_t kMaxJsonDepth = 127;

}  // namespace ad
