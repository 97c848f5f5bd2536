#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/tar_entry.h"
#include "format/tar_format.h"
#include "memory/charge.h"
#include "memory/growable_block.h"

namespace ad {

/// One member as TarStreamReader announces it, ahead of its data.
struct TarMemberHead {
  /// The header's type flag byte, as TarMember has it.
  char type = '\0';
  /// The full path bytes, as TarMember has them.
  std::string path;
  /// The bytes of data that follow: 0 for link, device, directory and FIFO
  /// members.
  uint64_t size = 0;

  bool is_regular() const { return tar::is_regular_file(type); }
};

/// Receives the members of an archive as TarStreamReader reads them: for
/// each, begin(), its data in pieces, then end() once the last byte came.
class TarStreamSink {
 public:
  virtual ~TarStreamSink() = default;
  virtual Status begin(const TarMemberHead& member) = 0;
  /// The next piece of the member's data (never empty; valid only during
  /// the call). Returns how many bytes it took: all of them, or fewer when
  /// it must wait before it takes more (for memory, say); the reader then
  /// stops and hands the rest back to its caller.
  virtual Result<size_t> data(std::string_view piece) = 0;
  virtual Status end() = 0;
};

/// Reads a tar archive that arrives in pieces, member by member, handing
/// each member's data on as it comes: what TarReader does for an archive
/// held whole, by the same rules (tar_entry.h) and with the same verdicts,
/// so the members that end() reaches, and the error or end, are TarReader's.
///
/// Holds one header block and the content of the record being read (a GNU
/// long name or a PAX header), which grows against `memory` (see
/// GrowableBlock); once the record is read, the charge is given back whole. The
/// archive ends at its first all-zero block (what follows is taken and
/// ignored), or when the input ends at a header's boundary.
///
/// Fails with TarReader's errors, at the same offsets, with the charge's
/// error when a record cannot fit the budget, or with the sink's error. A
/// member whose data the archive cuts short has begun but never ends. A
/// failure is final: later calls give it again.
///
/// Not synchronised: one thread at a time, any thread.
class TarStreamReader {
 public:
  explicit TarStreamReader(Charge memory = {});

  /// Reads `input`, the next bytes of the archive, calling `sink`. Returns
  /// how many bytes it took: all of them, unless the sink took fewer than
  /// it was offered, or a record found no room in the budget now (then
  /// memory().wanted() is the total it needs: add room with add_memory).
  /// Feed the rest again once the wait is over.
  Result<size_t> feed(std::string_view input, TarStreamSink& sink);

  /// The archive has ended: its verdict.
  Status finish();

  /// What the reader holds against the budget.
  const Charge& memory() { return record_.charge(); }
  void add_memory(Charge more) { record_.charge().merge(std::move(more)); }

 private:
  enum class Stage { kHeader, kSparseMap, kData, kPadding, kEnded };

  Result<size_t> feed_some(std::string_view input, TarStreamSink& sink);
  Status read_block(TarStreamSink& sink);
  Status start_entry(TarStreamSink& sink);
  Status end_entry(TarStreamSink& sink);
  Status fail(Error error);

  Stage stage_ = Stage::kHeader;
  // Bytes taken so far.
  uint64_t offset_ = 0;
  std::array<char, tar::kBlockSize> block_;
  size_t block_size_ = 0;
  // The header of the current entry, and where it began.
  std::array<char, tar::kBlockSize> header_;
  uint64_t header_at_ = 0;
  uint64_t data_at_ = 0;
  uint64_t data_left_ = 0;
  uint64_t padding_left_ = 0;
  // What the current entry's data goes to.
  enum class Target { kSink, kRecord, kNowhere } target_ = Target::kNowhere;
  tar::MemberRecords records_;
  GrowableBlock record_;
  std::optional<Error> failed_;
};

}  // namespace ad
