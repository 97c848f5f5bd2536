// metadata_size on hand-made and GNU tar headers, and the Metadata road
// against scripted answers.

#include "filing/metadata_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

using namespace std::string_literals;

// A ustar header with every field filled in, the checksum included, so that
// only `name` and `size` (12 bytes each as given, then cut to the field)
// make a difference.
std::string tar_header(std::string_view name, std::string_view size) {
  std::string h(512, '\0');
  auto put = [&](size_t offset, size_t length, std::string_view value) {
    h.replace(offset, std::min(length, value.size()), value.substr(0, length));
  };
  put(0, 100, name);
  put(100, 8, "0000644");
  put(108, 8, "0001750");
  put(116, 8, "0001750");
  put(124, 12, size);
  put(136, 12, "14536712700");
  put(148, 8, "        ");
  put(156, 1, "0");
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  put(265, 32, "filer");
  put(297, 32, "filer");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, 7, std::string_view(checksum, 7));  // six digits, NUL, blank
  return h;
}

std::string size_field(std::string_view bytes) {
  std::string s(bytes);
  s.resize(12, '\0');
  return s;
}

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
    cases.push_back(
        {s.label, tar_header("metadata.json", s.field), s.size, s.error});
  }
  // The name of a first member one byte long.
  const std::string long_dir(86, 'a');
  const struct {
    const char* label;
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
    cases.push_back(
        {n.label, tar_header(n.name, "1"), *n.error ? 0u : 1u, n.error});
  }
  // Headers of the wrong length.
  const std::string header = tar_header("metadata.json", "1");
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
      ASSERT_FALSE(r.ok()) << c.label << ": got " << *r;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error})
          << c.label;
    }
  }
}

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

class MetadataRoadTest : public ::testing::Test {
 protected:
  static constexpr const char* kDate = "2024-01-02";
  static constexpr const char* kBase = "https://archive.test";

  MetadataRoadTest() {
    put("GOOD", "metadata.json", kGood);
    put("NULL", "./metadata.json", "null");
    put("EMPTY", "metadata.json", "");
    put("TWO", "metadata.json", kTwoValues);
    put("WRONG", "docs/Metadata.json", kGood);
  }

  // An archive whose first member is `name` holding `content`, followed by
  // a second member and the end blocks, as the remote archive has them.
  void put(const std::string& accession, std::string_view name,
           const std::string& content) {
    std::string archive = tar_header(name, size_field(octal(content.size())));
    archive += content;
    archive.resize((archive.size() + 511) / 512 * 512, '\0');
    archive += tar_header("0001.htm", "00000000005") + "hello";
    archive.resize(archive.size() + 507 + 1024, '\0');
    client_->respond("GET", url(accession),
                     testing::serve_object(Buffer(std::move(archive))));
  }

  static std::string octal(size_t n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%011zo", n);
    return digits;
  }

  std::string url(const std::string& accession) const {
    return std::string(kBase) + "/" + kDate + "/" + accession + ".tar";
  }

  static constexpr const char* kGood =
      "{\n  \"form\": \"10-K\",\n  \"n\": [1, 2]\n}\n";
  static constexpr const char* kTwoValues = "{\"a\": 1}\n{\"b\": 2}";

  std::shared_ptr<testing::FakeHttpClient> client_ =
      std::make_shared<testing::FakeHttpClient>();
};

TEST_F(MetadataRoadTest, FetchesTheFirstMemberByTwoRanges) {
  struct Case {
    std::string accession;
    bool decompress;
    std::string bytes;  // of the one item, on success
    std::vector<std::string> error;
    std::vector<std::string> ranges;  // of the requests made, in order
  };
  const std::string good = kGood;
  const std::string good_range =
      "bytes=512-" + std::to_string(511 + good.size());
  const Case cases[] = {
      {"GOOD", false, good, {}, {"bytes=0-511", good_range}},
      {"GOOD", true, good, {}, {"bytes=0-511", good_range}},
      {"NULL", false, "null", {}, {"bytes=0-511", "bytes=512-515"}},
      {"EMPTY",
       false,
       "",
       {"invalid metadata.json: " + url("EMPTY"),
        "EOF while parsing at line 1 column 1"},
       {"bytes=0-511"}},
      {"TWO",
       false,
       "",
       {"invalid metadata.json: " + url("TWO"),
        "trailing characters at line 2 column 1"},
       {"bytes=0-511",
        "bytes=512-" + std::to_string(511 + strlen(kTwoValues))}},
      {"WRONG",
       false,
       "",
       {"expected metadata.json as the first tar member, got "
        "\"docs/Metadata.json\""},
       {"bytes=0-511"}},
  };
  for (const auto& c : cases) {
    const std::string row = c.accession + (c.decompress ? " true" : " false");
    JobContext ctx;
    ctx.client = client_;
    ctx.endpoints.tar_base_url = kBase;
    ctx.mode = Mode::Metadata;
    ctx.decompress = c.decompress;
    const size_t before = client_->requests().size();

    auto r =
        testing::run_task(metadata_road({kDate, c.accession, {}, {}, {}}, ctx));

    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << row << ": " << r.error().joined();
      ASSERT_EQ(r->size(), 1u) << row;
      EXPECT_EQ((*r)[0].name,
                std::string(kDate) + "/" + c.accession + "/metadata.json")
          << row;
      EXPECT_EQ((*r)[0].bytes.view(), c.bytes) << row;
    } else {
      ASSERT_FALSE(r.ok()) << row;
      EXPECT_EQ(r.error().chain(), c.error) << row;
    }
    std::vector<std::string> ranges;
    const auto& sent = client_->requests();
    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].url, url(c.accession)) << row;
      EXPECT_EQ(sent[i].headers.size(), 1u) << row;
      ranges.emplace_back(sent[i].header("range").value_or(""));
    }
    EXPECT_EQ(ranges, c.ranges) << row;
  }
}

}  // namespace
}  // namespace ad
