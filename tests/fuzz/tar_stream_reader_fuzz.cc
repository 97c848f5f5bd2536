// TarStreamReader over arbitrary archives fed in pieces: the members whose
// data ends, with their bytes, and the error or end, must be TarReader's for
// the archive held whole. The first byte of the input seeds where the
// archive is cut and how much of each piece the sink takes; the rest is the
// archive.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "format/tar_reader.h"
#include "format/tar_stream_reader.h"
#include "fuzz_util.h"

namespace {

using fuzz::require;

struct Member {
  char type;
  std::string path;
  std::string content;
  bool operator==(const Member&) const = default;
};

// Takes at most `most` bytes of each piece (all of them when 0).
class RecordingSink : public ad::TarStreamSink {
 public:
  explicit RecordingSink(size_t most) : most_(most) {}

  ad::Status begin(const ad::TarMemberHead& head) override {
    require(!open_, "a member begins inside another");
    open_ = true;
    current_ = {head.type, head.path, ""};
    size_ = head.size;
    return {};
  }
  ad::Result<size_t> data(std::string_view piece) override {
    require(open_ && !piece.empty(), "data outside a member, or empty");
    const size_t n = most_ == 0 ? piece.size() : std::min(most_, piece.size());
    current_.content.append(piece.substr(0, n));
    require(current_.content.size() <= size_, "a member outgrows its size");
    return n;
  }
  ad::Status end() override {
    require(open_ && current_.content.size() == size_,
            "a member ends short of its size");
    open_ = false;
    members.push_back(std::move(current_));
    return {};
  }

  std::vector<Member> members;

 private:
  size_t most_;
  bool open_ = false;
  Member current_;
  uint64_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Member> whole;
  std::optional<std::string> whole_error;
  ad::TarReader reader{ad::Buffer(archive)};
  for (;;) {
    ad::Result<std::optional<ad::TarMember>> next = reader.next();
    if (!next) {
      whole_error = next.error().joined();
      break;
    }
    if (!*next) break;
    whole.push_back(
        {(*next)->type, (*next)->path, std::string((*next)->content.view())});
  }

  const size_t most = data[0] < 128 ? 1 + data[0] % 16 : 1 + data[0] * 16;
  std::minstd_rand cut(data[0]);
  RecordingSink sink(data[0] % 3 == 0 ? 1 + data[0] % 5 : 0);
  ad::TarStreamReader streamer;
  std::optional<std::string> streamed_error;
  for (size_t at = 0; at < archive.size() && !streamed_error;) {
    const size_t n = std::min<size_t>(1 + cut() % most, archive.size() - at);
    ad::Result<size_t> taken =
        streamer.feed(std::string_view(archive).substr(at, n), sink);
    if (!taken) {
      streamed_error = taken.error().joined();
      break;
    }
    require(*taken > 0, "the reader takes nothing of a piece");
    at += *taken;
  }
  if (!streamed_error) {
    if (ad::Status s = streamer.finish(); !s.ok()) {
      streamed_error = s.error().joined();
    }
  }
  require(streamed_error == whole_error,
          "the streamed and the whole verdicts differ");
  require(sink.members == whole, "the streamed and the whole members differ");
  return 0;
}
