/*
 * Steps through an archive held in memory, block by block, and hands out member contents as slices
 * of its storage. TarReader::next keeps the position and the final outcome, while read_member does
 * the parsing and moves the position through its reference argument. Records met on the way gather
 * in a MemberRecords local to one call, and shape the member that the same call returns.
 */
#include "format/tar_reader.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "format/tar_entry.h"

namespace ad {
namespace {

using tar::kBlockSize;
using Next = Result<std::optional<TarMember>>;

Next read_member(const Buffer& archive, size_t& offset) {
  constexpr std::nullopt_t kEnd = std::nullopt;
  const std::string_view bytes = archive.view();
  tar::MemberRecords records;
  for (;;) {
    if (offset == bytes.size()) return Next(kEnd);
    // Padding can carry offset past the end: with 512-byte blocks, a 10-byte member ending the
    // archive at 522 moves it to 1024. Without the first test the subtraction would wrap and
    // substr would throw.
    if (offset > bytes.size() || bytes.size() - offset < kBlockSize) {
      return tar::header_cut_short(offset);
    }
    const size_t header_at = offset;
    const std::string_view header = bytes.substr(header_at, kBlockSize);
    if (tar::is_end(header)) return Next(kEnd);
    if (Status s = tar::check_header(header); !s.ok()) {
      return std::move(s).error();
    }
    offset += kBlockSize;

    if (tar::sparse_map_follows(header)) {
      bool more = true;
      while (more) {
        if (bytes.size() - offset < kBlockSize) {
          return tar::header_cut_short(offset);
        }
        more = tar::sparse_map_continues(bytes.substr(offset, kBlockSize));
        offset += kBlockSize;
      }
    }

    Result<uint64_t> length = records.data_length(header, header_at);
    if (!length) return std::move(length).error();
    // Comparing with what remains, not adding to offset first, keeps a huge recorded length from
    // overflowing.
    if (*length > bytes.size() - offset) return tar::member_cut_short(offset);
    Buffer content = archive.slice(offset, *length);
    // offset + length <= size of a real buffer, far below SIZE_MAX, so the
    // padding cannot overflow; missing padding shows at the next header.
    offset += *length + tar::padding_after(*length);

    const char type = tar::entry_type(header);
    if (tar::MemberRecords::is_record(type)) {
      if (tar::MemberRecords::needs_content(type)) {
        Status taken = records.take(type, content.view(), header_at);
        if (!taken) return std::move(taken).error();
      }
      continue;
    }
    TarMember member;
    member.type = type;
    member.path = records.member_path(header);
    member.content = std::move(content);
    return Next(std::move(member));
  }
}

}  // namespace

Next TarReader::next() {
  if (failed_) return *failed_;
  if (ended_) return Next(std::nullopt);
  Next member = read_member(archive_, offset_);
  if (!member) {
    // Kept because offset_ may already have moved past the faulty header, so another attempt would
    // parse from the wrong place.
    failed_ = member.error();
  } else if (!*member) {
    ended_ = true;
  }
  return member;
}

}  // namespace ad
