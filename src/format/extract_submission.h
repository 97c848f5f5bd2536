#pragma once

#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "format/decoder_contexts.h"
#include "memory/charge.h"
#include "model/download_item.h"
#include "model/job.h"

namespace ad {

/// Splits a filing's tar `archive` into one item per regular-file member, in
/// archive order, named "{filingDate}/{accession}/{output name}". A member
/// named "metadata.json" keeps its name and stored bytes; every other member
/// is decompressed when `decompress` is true and renamed by
/// document_output_name. Members of other types, and members whose path has
/// no usable last piece or whose file name is not UTF-8, are skipped.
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
