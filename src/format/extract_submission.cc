/*
 * Turns a filing's tar archive into download items: the loop pulls one member at a time from the
 * reader, asks submission_document for its name and whether to decode it, then moves or
 * decompresses the bytes. The first error from the reader or the decoder ends the loop and drops
 * the items gathered so far.
 */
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

std::optional<SubmissionDocument> submission_document(const Job& job, char type,
                                                      std::string_view path,
                                                      bool decompress) {
  if (!tar::is_regular_file(type)) return std::nullopt;
  // A name that cannot be stored is no document: skipped, not failed.
  Result<std::string> name = file_name(path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  // metadata.json is stored as plain JSON, never compressed.
  if (*name == kMetadataMemberName) {
    return SubmissionDocument{
        join_item_name({job.filingDate, job.accession, *name}), false};
  }
  // With `decompress` true, a member "docs/a.htm.zst" becomes "{filingDate}/{accession}/a.htm";
  // its directory part is lost.
  return SubmissionDocument{
      join_item_name({job.filingDate, job.accession,
                      document_output_name(*name, decompress)}),
      decompress};
}

Result<std::vector<DownloadItem>> extract_submission(
    Job job, Buffer archive, bool decompress, Charge& allowance,
    DecoderContexts& decoders) {
  TarReader reader(std::move(archive));
  std::vector<DownloadItem> items;
  for (;;) {
    Result<std::optional<TarMember>> next = reader.next();
    if (!next) return std::move(next).error();
    // An empty optional inside a successful result ends the archive; this is the only successful
    // exit.
    if (!*next) return items;
    TarMember& member = **next;
    std::optional<SubmissionDocument> document =
        submission_document(job, member.type, member.path, decompress);
    if (!document) continue;
    Buffer bytes = std::move(member.content);
    // Tests the document's own flag, not the parameter, which may be true while metadata.json must
    // stay as stored.
    if (document->decompress) {
      // The qualifier is needed because the bool parameter hides the function's name.
      Result<Buffer> plain = ad::decompress(bytes, allowance, decoders);
      if (!plain) return std::move(plain).error();
      bytes = std::move(*plain);
    }
    items.push_back({std::move(document->name), std::move(bytes)});
  }
}

}  // namespace ad
