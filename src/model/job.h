#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ad {

/// One manifest record: a filing to process. Owns its texts.
struct Job {
  std::string filingDate;
  std::string accession;
  /// Byte-range fields; absent when the key is absent or null.
  std::optional<uint64_t> start;
  std::optional<uint64_t> end;  // exclusive
  std::optional<std::string> filename;

  bool operator==(const Job&) const = default;
};

}  // namespace ad
