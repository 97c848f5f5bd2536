#include "format/extract_submission.h"

#include <optional>
#include <string>
#include <utility>

#include "base/debug_quote.h"
#include "format/decompress.h"
#include "format/metadata_size.h"
#include "format/names.h"
#include "format/tar_reader.h"

namespace ad {

Result<std::vector<DownloadItem>> extract_submission(
    Job job, Buffer archive, bool decompress, Charge& allowance,
    DecoderContexts& decoders) {
  TarReader reader(std::move(archive));
  std::vector<DownloadItem> items;
  for (;;) {
    Result<std::optional<TarMember>> next = reader.next();
    if (!next) return std::move(next).error();
    if (!*next) return items;
    TarMember& member = **next;
    if (!member.is_regular()) continue;
    // A name that cannot be stored is no document: skipped, not failed.
    Result<std::string> name = file_name(member.path);
    if (!name || !is_valid_utf8(*name)) continue;

    Buffer bytes = std::move(member.content);
    std::string output = *name;
    // metadata.json is stored as plain JSON, never compressed.
    if (*name != kMetadataMemberName) {
      if (decompress) {
        Result<Buffer> plain = ad::decompress(bytes, allowance, decoders);
        if (!plain) return std::move(plain).error();
        bytes = std::move(*plain);
      }
      output = document_output_name(*name, decompress);
    }
    items.push_back({join_item_name({job.filingDate, job.accession, output}),
                     std::move(bytes)});
  }
}

}  // namespace ad
