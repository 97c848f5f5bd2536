// The Metadata road against scripted answers.

#include "filing/metadata_road.h"

#include <gtest/gtest.h>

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

// Holds one scripted archive per accession. The client is made by its member initializer, before
// the constructor body starts to register answers with it.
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
    std::string archive = testing::ustar_header(name, octal(content.size()));
    archive += content;
    // Member data fills whole 512-byte blocks: a header and 4 bytes of data make 516, rounded up
    // to 1024, while an empty member stays at 512.
    archive.resize((archive.size() + 511) / 512 * 512, '\0');
    archive += testing::ustar_header("0001.htm", "00000000005") + "hello";
    // 507 NULs complete the block that "hello" begins, and 1024 more are the two zero blocks that
    // end an archive.
    archive.resize(archive.size() + 507 + 1024, '\0');
    client_->respond("GET", url(accession),
                     testing::serve_object(Buffer(std::move(archive))));
  }

  // Eleven octal digits padded with zeros, as a tar size field has them: the 17 bytes of
  // kTwoValues become 00000000021.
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
  // Each value is valid alone, so the error appears only if parsing goes on past the first one.
  static constexpr const char* kTwoValues = "{\"a\": 1}\n{\"b\": 2}";

  std::shared_ptr<testing::FakeHttpClient> client_ =
      std::make_shared<testing::FakeHttpClient>();
};

// The first range is the 512-byte header, and the size found there sets the second. Range ends are
// inclusive, so the last byte is 511 + size: the 4 bytes of "null" give 512-515. An empty member
// needs no second request, and a wrong name is refused before one is made.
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
  // GOOD runs with both settings of `decompress` and expects the same bytes, item name and
  // requests.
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
    // The rows share one client and its request log, so the count before the call marks where this
    // row's requests begin.
    const size_t before = client_->requests().size();

    auto r =
        testing::run_task(metadata_road({kDate, c.accession, {}, {}, {}}, ctx));

    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << row << ": " << r.error().joined();
      ASSERT_EQ(r->size(), 1u) << row;
      // The item is named after the date and accession, not the member's path: "./metadata.json"
      // in NULL still ends in plain "metadata.json".
      EXPECT_EQ((*r)[0].name,
                std::string(kDate) + "/" + c.accession + "/metadata.json")
          << row;
      EXPECT_EQ((*r)[0].bytes.view(), c.bytes) << row;
    } else {
      ASSERT_FALSE(r.ok()) << row;
      // The whole chain is compared, outer message first and its cause after it.
      EXPECT_EQ(r.error().chain(), c.error) << row;
    }
    std::vector<std::string> ranges;
    const auto& sent = client_->requests();
    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].url, url(c.accession)) << row;
      EXPECT_EQ(sent[i].headers.size(), 1u) << row;
      // A request without a range is recorded as "", so it fails the comparison below instead of
      // going unnoticed.
      ranges.emplace_back(sent[i].header("range").value_or(""));
    }
    EXPECT_EQ(ranges, c.ranges) << row;
  }
}

}  // namespace
}  // namespace ad
