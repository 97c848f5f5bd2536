/*
 * Parses a tar archive from pieces of any size, as a state machine over header, sparse map, data
 * and padding. feed_some consumes bytes by the current stage; a full block goes to read_block,
 * which opens an entry through start_entry, and end_entry closes it when its data is spent. An
 * entry's data goes to the sink, into record_ or nowhere, as target_ says. offset_ counts only
 * bytes taken, so a caller must offer the untaken rest before anything newer. finish judges the
 * archive by the stage in which the input stopped.
 */
#include "format/tar_stream_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ad {

using tar::kBlockSize;

TarStreamReader::TarStreamReader(Charge memory) : record_(std::move(memory)) {}

Status TarStreamReader::fail(Error error) {
  failed_ = error;
  return error;
}

Result<size_t> TarStreamReader::feed(std::string_view input,
                                     TarStreamSink& sink) {
  if (failed_) return *failed_;
  Result<size_t> taken = feed_some(input, sink);
  if (!taken) return fail(std::move(taken).error()).error();
  return taken;
}

Result<size_t> TarStreamReader::feed_some(std::string_view input,
                                          TarStreamSink& sink) {
  size_t taken = 0;
  while (taken < input.size()) {
    const std::string_view rest = input.substr(taken);
    switch (stage_) {
      case Stage::kEnded:
        offset_ += rest.size();
        return input.size();
      case Stage::kHeader:
      case Stage::kSparseMap: {
        // A block may span several feeds. With 500 of 512 bytes held, a 100-byte input gives 12 to
        // this block and leaves 88 for the next turn of the loop.
        const size_t n = std::min(kBlockSize - block_size_, rest.size());
        std::memcpy(block_.data() + block_size_, rest.data(), n);
        block_size_ += n;
        taken += n;
        offset_ += n;
        if (block_size_ == kBlockSize) {
          block_size_ = 0;
          if (Status s = read_block(sink); !s.ok()) return std::move(s).error();
        }
        break;
      }
      case Stage::kData: {
        const std::string_view piece =
            rest.substr(0, std::min<uint64_t>(data_left_, rest.size()));
        size_t used = piece.size();
        if (target_ == Target::kSink) {
          Result<size_t> took = sink.data(piece);
          if (!took) return std::move(took).error();
          // Clamped because a count larger than the piece would make data_left_ wrap around.
          used = std::min(*took, piece.size());
        } else if (target_ == Target::kRecord) {
          if (Status s = record_.append(piece); !s.ok()) {
            // A wanted total means that the budget has no room yet, not that the record failed.
            // The piece is left out of the count, so the caller offers the same bytes again after
            // add_memory.
            if (record_.charge().wanted() > 0) return taken;
            return std::move(s).error();
          }
        }
        taken += used;
        offset_ += used;
        data_left_ -= used;
        if (data_left_ == 0) {
          if (Status s = end_entry(sink); !s.ok()) return std::move(s).error();
        }
        if (used < piece.size()) return taken;
        break;
      }
      case Stage::kPadding: {
        const size_t n = std::min<uint64_t>(padding_left_, rest.size());
        taken += n;
        offset_ += n;
        padding_left_ -= n;
        if (padding_left_ == 0) stage_ = Stage::kHeader;
        break;
      }
    }
  }
  return taken;
}

Status TarStreamReader::read_block(TarStreamSink& sink) {
  const std::string_view block(block_.data(), kBlockSize);
  if (stage_ == Stage::kSparseMap) {
    return tar::sparse_map_continues(block) ? Status() : start_entry(sink);
  }
  if (tar::is_end(block)) {
    stage_ = Stage::kEnded;
    return {};
  }
  if (Status s = tar::check_header(block); !s.ok()) return s;
  // Copied because sparse map blocks overwrite block_, while start_entry and end_entry still read
  // the header afterwards.
  header_ = block_;
  header_at_ = offset_ - kBlockSize;
  if (tar::sparse_map_follows(block)) {
    stage_ = Stage::kSparseMap;
    return {};
  }
  return start_entry(sink);
}

Status TarStreamReader::start_entry(TarStreamSink& sink) {
  const std::string_view header(header_.data(), kBlockSize);
  Result<uint64_t> length = records_.data_length(header, header_at_);
  if (!length) return std::move(length).error();
  stage_ = Stage::kData;
  data_at_ = offset_;
  data_left_ = *length;
  padding_left_ = tar::padding_after(*length);
  const char type = tar::entry_type(header);
  if (!tar::MemberRecords::is_record(type)) {
    target_ = Target::kSink;
    Status begun = sink.begin({type, records_.member_path(header), *length});
    if (!begun) return begun;
  } else if (tar::MemberRecords::needs_content(type)) {
    target_ = Target::kRecord;
  } else {
    target_ = Target::kNowhere;
  }
  // An entry without data ends here, since the data stage runs only when more input comes.
  // Otherwise an archive that stops right after an empty member would be reported as cut short.
  return data_left_ == 0 ? end_entry(sink) : Status();
}

Status TarStreamReader::end_entry(TarStreamSink& sink) {
  stage_ = padding_left_ > 0 ? Stage::kPadding : Stage::kHeader;
  switch (std::exchange(target_, Target::kNowhere)) {
    case Target::kSink:
      return sink.end();
    case Target::kRecord: {
      const std::string_view header(header_.data(), kBlockSize);
      // The view points into record_, so the record must be taken before the block is replaced
      // below.
      Status taken =
          records_.take(tar::entry_type(header),
                        {record_.data(), record_.size()}, header_at_);
      // The record's memory goes back to the budget.
      Charge charge = std::move(record_.charge());
      charge.shrink_to(0);
      record_ = GrowableBlock(std::move(charge));
      return taken;
    }
    case Target::kNowhere:
      return {};
  }
  return {};
}

Status TarStreamReader::finish() {
  if (failed_) return *failed_;
  switch (stage_) {
    case Stage::kEnded:
      return {};
    case Stage::kHeader:
      if (block_size_ == 0) return {};
      return fail(tar::header_cut_short(offset_ - block_size_));
    case Stage::kSparseMap:
      // A further map block is still owed here, so even an input that stops on a block boundary is
      // cut short.
      return fail(tar::header_cut_short(offset_ - block_size_));
    case Stage::kData:
      return fail(tar::member_cut_short(data_at_));
    case Stage::kPadding:
      // The next header would start after the padding.
      return fail(tar::header_cut_short(offset_ + padding_left_));
  }
  return {};
}

}  // namespace ad
