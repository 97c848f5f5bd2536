#pragma once

#include "base/buffer.h"
#include "base/error.h"

namespace ad {

/// Decompresses `input`, which holds zstd frames one after another (legacy
/// v0.5 to v0.7 frames and skippable frames included), and returns their
/// outputs concatenated as a new buffer. Takes ownership of `input` so the
/// caller's copy of the compressed bytes can go as soon as it is done.
///
/// Fails with "incomplete frame" when the input is empty or ends inside a
/// frame, else with libzstd's name for the error ("Unknown frame descriptor",
/// "Data corruption detected", ...); "Allocation error : not enough memory"
/// when the output cannot be allocated. Never throws.
///
/// CPU-bound and allocation-heavy: call only from blocking work (see
/// run_blocking), never on the jobs' thread. Any thread; shares nothing.
Result<Buffer> decompress(Buffer input);

}  // namespace ad
