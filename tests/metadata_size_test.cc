// metadata_size on hand-made and GNU tar headers.

#include "format/metadata_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_util.h"

namespace ad {
namespace {

using namespace std::string_literals;

// `bytes` padded with NULs to the 12 bytes of a size field.
std::string size_field(std::string_view bytes) {
  // Fields with a NUL inside are passed as `s` literals, since a plain literal would be cut at its
  // first NUL when it becomes a string_view.
  std::string s(bytes);
  s.resize(12, '\0');
  return s;
}

// Gathers three groups of rows, on size fields, member names and header lengths, into one list
// checked by a single loop. A failure must carry exactly one message, with no context around it.
TEST(MetadataSizeTest, ReadsTheFirstMembersSizeOrFails) {
  struct Case {
    std::string label, header;
    uint64_t size;
    std::string error;  // empty: success
  };
  std::vector<Case> cases;
  // The size field of a metadata.json header.
  const struct {
    const char* label;
    // Sizes are octal: 1750 is 512 + 7 * 64 + 5 * 8 = 1000, and twelve sevens give 8^12 - 1. Outer
    // NULs go first and blanks second, so "1750 " followed by NULs parses, while in "1750\0 " the
    // blank shields a NUL that then counts as a bad digit. In "\0\0\0001750" the third escape
    // takes three digits, leaving 1750 intact, and the no-break space is a literal of its own so
    // that its hex escape does not swallow the digits.
    std::string field;
    uint64_t size;
    const char* error;
  } sizes[] = {
      {"octal with NUL", "00000001750", 1000, ""},
      {"blank padded", "   1750     ", 1000, ""},
      {"NUL padded", size_field("\0\0\0001750"s), 1000, ""},
      {"blank then NUL", size_field("1750 "), 1000, ""},
      {"NUL then blank", size_field("1750\0 "s), 0,
       "invalid digit found in string"},
      {"tab and vertical tab", "\t1750\v", 1000, ""},
      {"no-break space",
       "\xC2\xA0"
       "1750",
       1000, ""},
      {"plus sign", "+1750", 1000, ""},
      {"twelve digits", "777777777777", 68719476735ull, ""},
      {"zero", "00000000000", 0, ""},
      {"NULs only", size_field(""), 0,
       "cannot parse integer from empty string"},
      {"blanks only", "            ", 0,
       "cannot parse integer from empty string"},
      {"digit 8", "00000000008", 0, "invalid digit found in string"},
      {"lone plus", "+", 0, "invalid digit found in string"},
      {"minus", "-1", 0, "invalid digit found in string"},
      {"two plus signs", "++1", 0, "invalid digit found in string"},
      {"base-256 size", size_field("\x80\0\0\x01"s), 0,
       "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& s : sizes) {
    cases.push_back({s.label, testing::ustar_header("metadata.json", s.field),
                     s.size, s.error});
  }
  // The name of a first member one byte long.
  const std::string long_dir(86, 'a');
  const struct {
    const char* label;
    // The 100-byte name is 86 + 1 + 13 bytes, with no room for a closing NUL. UTF-8 errors count
    // bytes from the start of the whole path, so the 0xFF after "a/" is at index 2. The length
    // given is that of the part that was still well formed: 2 for E2 82 before "x", 3 for F0 9F 98
    // before "m". A sequence cut off by the end of the name has a message of its own.
    std::string name;
    const char* error;  // empty: success
  } names[] = {
      {"directory parts", "docs/metadata.json", ""},
      {"dot directory", "./metadata.json", ""},
      {"name of 100 bytes", long_dir + "/metadata.json", ""},
      {"other case", "docs/Metadata.json",
       "expected metadata.json as the first tar member, got "
       "\"docs/Metadata.json\""},
      {"other member", "0001.htm",
       "expected metadata.json as the first tar member, got \"0001.htm\""},
      {"empty name", "", "invalid archive filename: \"\""},
      {"name ends in ..", "metadata.json/..",
       "invalid archive filename: \"metadata.json/..\""},
      {"bad byte in name", "a/\xFFmetadata.json",
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut 3-byte sequence", "\xE2\x82x",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut 4-byte sequence", "ab\xF0\x9F\x98metadata.json",
       "invalid utf-8 sequence of 3 bytes from index 2"},
      {"surrogate", "\xED\xA0\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"name ends inside a sequence", "metadata.json\xE2\x82",
       "incomplete utf-8 byte sequence from index 13"},
  };
  for (const auto& n : names) {
    // The size field is "1" in these rows, so an accepted name yields 1; the 0 of a refused one is
    // never compared.
    cases.push_back({n.label, testing::ustar_header(n.name, "1"),
                     *n.error ? 0u : 1u, n.error});
  }
  // Headers of the wrong length.
  const std::string header = testing::ustar_header("metadata.json", "1");
  // One byte either side of 512, and nothing at all. The `s` on the empty string is needed because
  // the elements of the list must share one pair type.
  for (auto [label, bytes] :
       {std::pair{"511 bytes", header.substr(0, 511)},
        std::pair{"513 bytes", header + "x"}, std::pair{"empty", ""s}}) {
    cases.push_back({label, bytes, 0, "expected a 512-byte tar header"});
  }
  for (const auto& c : cases) {
    Result<uint64_t> r = metadata_size(c.header);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().joined();
      EXPECT_EQ(*r, c.size) << c.label;
    } else {
      // `*r` is evaluated only if the assertion fails, which is just when there is a value to
      // print.
      ASSERT_FALSE(r.ok()) << c.label << ": got " << *r;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error})
          << c.label;
    }
  }
}

// Checks the parser against a header that the test helper did not build. It needs a `tar` program
// that knows --format=ustar; that format puts the member's own header first, where pax could put
// an extended one. Running inside the temporary directory keeps the stored name free of
// directories.
TEST(MetadataSizeTest, ReadsAHeaderWrittenByGnuTar) {
  testing::TempDir dir;
  const std::string content(1000, ' ');
  testing::write_file(dir / "metadata.json", content);
  auto tar = testing::run_process(
      {"tar", "--format=ustar", "-cf", "out.tar", "metadata.json"},
      std::nullopt, dir.path());
  ASSERT_EQ(tar.exit_status, 0) << tar.err;
  std::string archive = testing::read_file(dir / "out.tar");
  ASSERT_GE(archive.size(), 512u);
  Result<uint64_t> r = metadata_size(std::string_view(archive).substr(0, 512));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, content.size());
}

}  // namespace
}  // namespace ad
