/*
 * Builds archive URLs and object keys by joining strings. Nothing is escaped or checked, so the
 * date and accession must already be fit for a path.
 */
#include "fetch/archive_urls.h"

namespace ad {

std::string ArchiveEndpoints::sgml_url(std::string_view filing_date,
                                       std::string_view accession) const {
  // Appends to a copy, so the base URL stays unchanged for later calls.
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
  // Unlike the URL paths, the key has no leading slash.
  std::string key = "sec-filings/xbrl/";
  key.append(filing_date).append("/").append(accession);
  return key.append(".json.zst");
}

}  // namespace ad
