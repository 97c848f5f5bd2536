#include "fetch/archive_urls.h"

#include <optional>
#include <utility>

#include "base/debug_quote.h"

namespace ad {

namespace {

Result<std::string> base_url_from_env(const EnvLookup& env, const char* var,
                                      const char* fallback) {
  std::optional<std::string> value = env(var);
  if (!value || value->empty()) return std::string(fallback);
  std::string_view url = *value;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) rest = url.substr(scheme.size());
  }
  if (rest.empty()) {
    return Error(std::string(var) +
                 " must be an http:// or https:// URL, got " +
                 debug_quote(url));
  }
  if (url.ends_with('/')) {
    return Error(std::string(var) + " must not end in \"/\", got " +
                 debug_quote(url));
  }
  return *value;
}

}  // namespace

Result<ArchiveEndpoints> ArchiveEndpoints::from_env(const EnvLookup& env) {
  ArchiveEndpoints out;
  Result<std::string> sgml = base_url_from_env(env, kSgmlVar, kDefaultSgml);
  if (!sgml.ok()) return std::move(sgml).error();
  Result<std::string> tar = base_url_from_env(env, kTarVar, kDefaultTar);
  if (!tar.ok()) return std::move(tar).error();
  out.sgml_base_url = std::move(*sgml);
  out.tar_base_url = std::move(*tar);
  return out;
}

std::string ArchiveEndpoints::sgml_url(std::string_view filing_date,
                                       std::string_view accession) const {
  std::string url = sgml_base_url;
  url.append("/").append(filing_date).append("/").append(accession);
  return url.append(".sgml.zst");
}

std::string ArchiveEndpoints::tar_url(std::string_view filing_date,
                                      std::string_view accession) const {
  std::string url = tar_base_url;
  url.append("/").append(filing_date).append("/").append(accession);
  return url.append(".tar");
}

std::string xbrl_object_key(std::string_view filing_date,
                            std::string_view accession) {
  std::string key = "sec-filings/xbrl/";
  key.append(filing_date).append("/").append(accession);
  return key.append(".json.zst");
}

}  // namespace ad
