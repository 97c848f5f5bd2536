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

/// "sec-filings/xbrl/{filing_date}/{accession}.json.zst": the key under which
/// the link service knows a filing's XBRL facts object.
std::string xbrl_object_key(std::string_view filing_date,
                            std::string_view accession);

}  // namespace ad
