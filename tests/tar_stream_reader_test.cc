// The streaming tar reader against TarReader on the same archives, fed in
// pieces cut at every point and in a few other patterns.

#include "format/tar_stream_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "format/tar_reader.h"
#include "memory/memory_budget.h"
#include "tar_samples.h"
#include "test_util.h"

namespace ad {
namespace {

using testing::pax_record;
using testing::tar_end;
using testing::tar_member;
using Member = testing::TarSampleMember;

// The members read whole, and the error ("" when the archive ends cleanly).
struct Outcome {
  std::vector<Member> members;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.members.size() << " members";
  if (!o.members.empty()) os << ", last " << o.members.back();
  return os << (o.error.empty() ? "" : ", error: ") << o.error;
}

Outcome in_place(const std::string& archive) {
  TarReader reader{Buffer(archive)};
  Outcome out;
  for (;;) {
    Result<std::optional<TarMember>> next = reader.next();
    if (!next) {
      out.error = next.error().joined();
      return out;
    }
    if (!*next) return out;
    out.members.push_back(
        {(*next)->type, (*next)->path, std::string((*next)->content.view())});
  }
}

// Keeps the members whose data ended, checking that the calls come in
// order and that each member's data is as long as its header said. Takes at
// most `most` bytes of each piece when given: a sink that makes the reader
// wait.
class RecordingSink : public TarStreamSink {
 public:
  explicit RecordingSink(std::optional<size_t> most = {}) : most_(most) {}

  Status begin(const TarMemberHead& head) override {
    EXPECT_FALSE(open_) << head.path;
    open_ = true;
    current_ = {head.type, head.path, ""};
    size_ = head.size;
    return {};
  }
  Result<size_t> data(std::string_view piece) override {
    EXPECT_TRUE(open_);
    EXPECT_FALSE(piece.empty());
    const size_t n = most_ ? std::min(*most_, piece.size()) : piece.size();
    current_.content.append(piece.substr(0, n));
    return n;
  }
  Status end() override {
    EXPECT_TRUE(open_);
    EXPECT_EQ(current_.content.size(), size_) << current_.path;
    open_ = false;
    members_.push_back(std::move(current_));
    return {};
  }
  const std::vector<Member>& members() const { return members_; }

 private:
  std::optional<size_t> most_;
  bool open_ = false;
  Member current_;
  uint64_t size_ = 0;
  std::vector<Member> members_;
};

// `archive` fed in pieces that end at `cuts`; a piece the reader hands back
// is fed again until taken.
Outcome streamed(const std::string& archive, const std::vector<size_t>& cuts,
                 std::optional<size_t> sink_takes = {}) {
  TarStreamReader reader;
  RecordingSink sink(sink_takes);
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(archive.size());
  for (size_t end : ends) {
    std::string_view piece = std::string_view(archive).substr(at, end - at);
    while (!piece.empty()) {
      Result<size_t> taken = reader.feed(piece, sink);
      if (!taken) return {sink.members(), taken.error().joined()};
      EXPECT_TRUE(*taken > 0 || sink_takes == 0u);
      piece.remove_prefix(*taken);
    }
    at = end;
  }
  Status s = reader.finish();
  return {sink.members(), s.ok() ? "" : s.error().joined()};
}

TEST(TarStreamReaderTest, ReadsHandBuiltArchivesAsTarReaderDoes) {
  for (const auto& c : testing::hand_built_tar_samples()) {
    const Outcome expected = in_place(c.archive);
    ASSERT_EQ(expected, (Outcome{c.want, c.error})) << c.label;
    for (const auto& cuts : testing::cut_patterns(c.archive.size())) {
      ASSERT_EQ(streamed(c.archive, cuts), expected)
          << c.label << ", " << cuts.size() << " cuts, first at "
          << (cuts.empty() ? 0 : cuts[0]);
    }
  }
}

TEST(TarStreamReaderTest, ReadsLargeArchivesAsTarReaderDoes) {
  std::mt19937 random(7);
  std::string big(300'000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  std::string many;
  for (int i = 0; i < 200; ++i) {
    many += tar_member("doc" + std::to_string(i), std::string(i * 37, 'd'));
  }
  const std::string long_name = std::string(3000, 'n');
  const std::string spanning = tar_member("big", big) +
                               tar_member("././@LongLink", long_name, 'L') +
                               tar_member("short", "after") + tar_end();
  struct Case {
    const char* label;
    std::string archive;
  };
  const Case cases[] = {
      {"a member spanning many pieces, a long name", spanning},
      {"many members", many + tar_end()},
      {"cut inside the large member", spanning.substr(0, 200'000)},
      {"cut inside the long name", spanning.substr(0, 301'000)},
  };
  for (const Case& c : cases) {
    const Outcome expected = in_place(c.archive);
    for (const auto& cuts : testing::cut_patterns(c.archive.size(), 997)) {
      ASSERT_EQ(streamed(c.archive, cuts), expected)
          << c.label << ", " << cuts.size() << " cuts, first at "
          << (cuts.empty() ? 0 : cuts[0]);
    }
  }
}

// A sink that takes part of each piece makes the reader hand the rest back;
// fed again, it reads on where it stopped.
TEST(TarStreamReaderTest, StopsWhereTheSinkStops) {
  const std::string archive = tar_member("a", std::string(5000, 'a')) +
                              tar_member("b", "bb") + tar_end();
  const Outcome expected = in_place(archive);
  for (size_t takes : {1, 100, 4999}) {
    EXPECT_EQ(streamed(archive, {700, 3000}, takes), expected) << takes;
  }
}

// A record's content is held against the budget: one that can never fit
// fails with the budget's error, one that does not fit now waits for room.
TEST(TarStreamReaderTest, HoldsRecordsWithinTheMemoryBudget) {
  const std::string pax = pax_record("path=" + std::string(300'000, 'p'));
  const std::string archive =
      tar_member("h", pax, 'x') + tar_member("doc", "text") + tar_end();
  {
    MemoryBudget budget(100'000);
    TarStreamReader reader(std::move(*budget.try_take(0)));
    RecordingSink sink;
    Result<size_t> taken = reader.feed(archive, sink);
    ASSERT_FALSE(taken.ok());
    EXPECT_NE(taken.error().message().find(
                  "exceed the memory budget of 100000 bytes"),
              std::string::npos)
        << taken.error().joined();
  }
  MemoryBudget budget(1'000'000);
  Charge other = std::move(*budget.try_take(800'000));
  TarStreamReader reader(std::move(*budget.try_take(0)));
  RecordingSink sink;
  Result<size_t> taken = reader.feed(archive, sink);
  ASSERT_TRUE(taken.ok()) << taken.error().joined();
  ASSERT_LT(*taken, archive.size());
  const uint64_t wanted = reader.memory().wanted();
  EXPECT_GT(wanted, pax.size() / 2);
  other = Charge();
  reader.add_memory(
      std::move(*budget.try_take(wanted - reader.memory().bytes())));
  Result<size_t> rest =
      reader.feed(std::string_view(archive).substr(*taken), sink);
  ASSERT_TRUE(rest.ok()) << rest.error().joined();
  EXPECT_EQ(*taken + *rest, archive.size());
  ASSERT_TRUE(reader.finish().ok());
  EXPECT_EQ(sink.members(),
            (std::vector<Member>{{'0', std::string(300'000, 'p'), "text"}}));
  EXPECT_EQ(budget.used(), 0u) << "the record's memory went back";
}

}  // namespace
}  // namespace ad
