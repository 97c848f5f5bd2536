#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "format/decoder_contexts.h"
#include "memory/charge.h"

namespace ad {

/// Decompresses `input`, which holds zstd frames one after another (legacy
/// v0.5 to v0.7 frames and skippable frames included), and returns their
/// outputs concatenated as a new buffer. A frame that records its content
/// size must hold exactly that many bytes; a legacy frame must decode to the
/// end that its block headers mark (see zstd::corrupt_frame).
///
/// The output's memory is drawn from `allowance`, which may hold bytes
/// reserved up front and grows beyond them as needed (Charge::grow_to). On
/// success the output holds a charge of its own size and `allowance` keeps
/// what it held beyond that; on failure `allowance` keeps what it held, and
/// its wanted() tells how much the budget had no room for at that moment.
///
/// Decodes with a context borrowed from `contexts` and given back at the end.
///
/// Fails with "incomplete frame" when the input is empty or ends inside a
/// frame, else with libzstd's name for the error ("Unknown frame descriptor",
/// "Data corruption detected", ...), with the charge's error when the
/// output does not fit the budget, or "out of memory: ..." when it cannot
/// be allocated. Never throws.
///
/// CPU-bound and allocation-heavy: call only from blocking work (see
/// run_blocking, and run_inline for small inputs). Any thread; shares only
/// `contexts`.
Result<Buffer> decompress(const Buffer& input, Charge& allowance,
                          DecoderContexts& contexts);

/// The bytes that `input` decodes to when every frame records its content
/// size (skippable frames count 0; a legacy frame's recorded size is not
/// trusted), else nothing. Reads frame and block headers only. Pure; any
/// thread.
std::optional<uint64_t> decompressed_size(std::string_view input);

/// Whether `input` begins with the magic number of a zstd frame of today's
/// format (not a legacy or skippable frame). Pure; any thread.
bool starts_with_zstd_frame(std::string_view input);

/// "libzstd {version}" (see library_version). Pure; any thread.
std::string zstd_library_version();

}  // namespace ad
