#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "format/decoder_contexts.h"
#include "memory/charge.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// What a member of a filing's tar archive is stored as: the item name, and
/// whether its bytes are decompressed.
struct SubmissionDocument {
  std::string name;
  bool decompress = false;
};

/// The document that the member of `type` at `path` makes, named
/// "{filingDate}/{accession}/{output name}" from `job`: a member named
/// "metadata.json" keeps its name and stored bytes; every other member is
/// decompressed when `decompress` is true and renamed by
/// document_output_name. Nothing for members of other types than regular
/// files, and for members whose path has no usable last piece or whose file
/// name is not UTF-8: they are skipped. Pure; any thread.
std::optional<SubmissionDocument> submission_document(const Job& job, char type,
                                                      std::string_view path,
                                                      bool decompress);

/// Splits a filing's tar `archive` into one item per regular-file member, in
/// archive order, as submission_document says.
///
/// Takes `job` (only filingDate and accession are read) and `archive`; the
/// items' bytes share the archive's storage unless decompressed, and
/// decompressed members draw on `allowance` and `decoders` as decompress
/// does (together, so what one member's output leaves of it serves the
/// next). Fails, with no context added and no partial result, with the tar
/// reader's error or the decompressor's error of the first bad member.
///
/// CPU-bound: call from blocking work (run_blocking or run_inline). Any
/// thread; shares only `decoders`.
Result<std::vector<DownloadItem>> extract_submission(Job job, Buffer archive,
                                                     bool decompress,
                                                     Charge& allowance,
                                                     DecoderContexts& decoders);

}  // namespace ad
