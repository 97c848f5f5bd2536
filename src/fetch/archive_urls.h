#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace ad {

/// Where the remote archive lives: base URLs without a trailing "/", to
/// which object paths are appended as "/{...}".
struct ArchiveEndpoints {
  static constexpr const char* kSgmlVar = "VELMARIK_SGML_BASE_URL";
  static constexpr const char* kTarVar = "VELMARIK_TAR_BASE_URL";
  static constexpr const char* kDefaultSgml = "https://sgml.velmarik.com";
  static constexpr const char* kDefaultTar = "https://archive.velmarik.com";

  /// Host of the zstd-compressed SGML objects.
  std::string sgml_base_url = kDefaultSgml;
  /// Host of the per-filing tar archives.
  std::string tar_base_url = kDefaultTar;

  /// Reads `kSgmlVar` and `kTarVar`; unset or empty means the default. A
  /// value must start with "http://" or "https://", name a host, and must
  /// not end in "/"; otherwise fails with a message naming the variable.
  static Result<ArchiveEndpoints> from_env(const EnvLookup& env);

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
