// metadata_size on hand-made and GNU tar headers, and the Metadata road
// against the local HTTPS test server.

#include "filing/metadata_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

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
  const std::string name(86, 'a');
  const Case cases[] = {
      {"octal with NUL", tar_header("metadata.json", "00000001750"), 1000, ""},
      {"blank padded", tar_header("metadata.json", "   1750     "), 1000, ""},
      {"NUL padded", tar_header("metadata.json", size_field("\0\0\0001750"s)),
       1000, ""},
      {"blank then NUL", tar_header("metadata.json", size_field("1750 ")), 1000,
       ""},
      {"NUL then blank", tar_header("metadata.json", size_field("1750\0 "s)), 0,
       "invalid digit found in string"},
      {"tab and vertical tab", tar_header("metadata.json", "\t1750\v"), 1000,
       ""},
      {"no-break space",
       tar_header("metadata.json",
                  "\xC2\xA0"
                  "1750"),
       1000, ""},
      {"plus sign", tar_header("metadata.json", "+1750"), 1000, ""},
      {"twelve digits", tar_header("metadata.json", "777777777777"),
       68719476735ull, ""},
      {"zero", tar_header("metadata.json", "00000000000"), 0, ""},
      {"NULs only", tar_header("metadata.json", size_field("")), 0,
       "cannot parse integer from empty string"},
      {"blanks only", tar_header("metadata.json", "            "), 0,
       "cannot parse integer from empty string"},
      {"digit 8", tar_header("metadata.json", "00000000008"), 0,
       "invalid digit found in string"},
      {"lone plus", tar_header("metadata.json", "+"), 0,
       "invalid digit found in string"},
      {"minus", tar_header("metadata.json", "-1"), 0,
       "invalid digit found in string"},
      {"two plus signs", tar_header("metadata.json", "++1"), 0,
       "invalid digit found in string"},
      {"base-256 size",
       tar_header("metadata.json", size_field("\x80\0\0\x01"s)), 0,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"directory parts", tar_header("docs/metadata.json", "1"), 1, ""},
      {"dot directory", tar_header("./metadata.json", "1"), 1, ""},
      {"name of 100 bytes", tar_header(name + "/metadata.json", "1"), 1, ""},
      {"other case", tar_header("docs/Metadata.json", "1"), 0,
       "expected metadata.json as the first tar member, got "
       "\"docs/Metadata.json\""},
      {"other member", tar_header("0001.htm", "1"), 0,
       "expected metadata.json as the first tar member, got \"0001.htm\""},
      {"empty name", tar_header("", "1"), 0, "invalid archive filename: \"\""},
      {"name ends in ..", tar_header("metadata.json/..", "1"), 0,
       "invalid archive filename: \"metadata.json/..\""},
      {"bad byte in name", tar_header("a/\xFFmetadata.json", "1"), 0,
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut 3-byte sequence", tar_header("\xE2\x82x", "1"), 0,
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut 4-byte sequence", tar_header("ab\xF0\x9F\x98metadata.json", "1"), 0,
       "invalid utf-8 sequence of 3 bytes from index 2"},
      {"surrogate", tar_header("\xED\xA0\x80", "1"), 0,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"name ends inside a sequence", tar_header("metadata.json\xE2\x82", "1"),
       0, "incomplete utf-8 byte sequence from index 13"},
      {"511 bytes", tar_header("metadata.json", "1").substr(0, 511), 0,
       "expected a 512-byte tar header"},
      {"513 bytes", tar_header("metadata.json", "1") + "x", 0,
       "expected a 512-byte tar header"},
      {"empty", "", 0, "expected a 512-byte tar header"},
  };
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

  MetadataRoadTest() {
    std::filesystem::create_directories(root_ / kDate);
    put("GOOD", "metadata.json", kGood);
    put("NULL", "./metadata.json", "null");
    put("EMPTY", "metadata.json", "");
    put("TWO", "metadata.json", kTwoValues);
    put("WRONG", "docs/Metadata.json", kGood);
    server_.emplace(root_.path());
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
    testing::write_file(root_ / (std::string(kDate) + "/" + accession + ".tar"),
                        archive);
  }

  static std::string octal(size_t n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%011zo", n);
    return digits;
  }

  std::string url(const std::string& accession) const {
    return server_->url("/" + std::string(kDate) + "/" + accession + ".tar");
  }

  static constexpr const char* kGood =
      "{\n  \"form\": \"10-K\",\n  \"n\": [1, 2]\n}\n";
  static constexpr const char* kTwoValues = "{\"a\": 1}\n{\"b\": 2}";

  testing::TempDir root_;
  std::optional<testing::TestServer> server_;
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
    auto ctx = std::make_shared<JobContext>();
    ctx->client = testing::make_client(*server_);
    ctx->endpoints.tar_base_url = server_->url("");
    ctx->mode = Mode::Metadata;
    ctx->decompress = c.decompress;
    Job job;
    job.filingDate = kDate;
    job.accession = c.accession;
    const size_t before = server_->requests().size();

    auto r = testing::run_task(metadata_road(std::move(job), *ctx));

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
    auto requests = server_->requests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].at("path").as_string(),
                "/" + std::string(kDate) + "/" + c.accession + ".tar")
          << row;
      ranges.push_back(testing::request_header(requests[i], "range"));
    }
    EXPECT_EQ(ranges, c.ranges) << row;
  }
}

}  // namespace
}  // namespace ad
