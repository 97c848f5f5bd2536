#pragma once

#include <string>
#include <string_view>

namespace ad {

/// Where the remote archive lives: base URLs without a trailing "/", to
/// which object paths are appended as "/{...}".
struct ArchiveEndpoints {
  static constexpr const char* kDefaultSgml = "https://sgml.velmarik.com";
  static constexpr const char* kDefaultTar = "https://archive.velmarik.com";

  /// Host of the zstd-compressed SGML objects.
  std::string sgml_base_url = kDefaultSgml;
  /// Host of the per-filing tar archives.
  std::string tar_base_url = kDefaultTar;

  /// "{sgml_base_url}/{filing_date}/{accession}.sgml.zst": a filing's
  /// compressed SGML object.
  std::string sgml_url(std::string_view filing_date,
                       std::string_view accession) const;
  /// "{tar_base_url}/{filing_date}/{accession}.tar": a filing's tar archive.
  std::string tar_url(std::string_view filing_date,
                      std::string_view accession) const;
};

}  // namespace ad
