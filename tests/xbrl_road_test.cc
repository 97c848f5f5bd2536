// xbrl_item on hand-made objects, and the Xbrl road against scripted
// answers of the download-link service and the file host.

#include "filing/xbrl_road.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_client.h"
#include "test_server.h"
#include "test_util.h"

namespace ad {
namespace {

constexpr const char* kApiKey = "SECRET-API-KEY-7f3";
constexpr const char* kFacts = "{ \"facts\": [1, 2.5e3],\n \"b\": null }\n";

using testing::FakeAnswer;
using testing::zstd;

Job job(std::string accession) {
  Job j;
  j.filingDate = "2024-01-02";
  j.accession = std::move(accession);
  return j;
}

TEST(XbrlItemTest, NamesAndChecksTheObject) {
  struct Case {
    std::string object;
    bool decompress;
    std::string name, bytes;         // when `error` is empty
    std::vector<std::string> error;  // a cause "*" is checked as present only
  };
  const std::string raw = "\x01 not zstd";
  const Case cases[] = {
      {zstd(kFacts), true, "2024-01-02/A.json", kFacts, {}},
      {zstd("null"), true, "2024-01-02/A.json", "null", {}},
      {zstd(" [1,2,3]\t"), true, "2024-01-02/A.json", " [1,2,3]\t", {}},
      {zstd(kFacts), false, "2024-01-02/A.json.zst", zstd(kFacts), {}},
      {raw, false, "2024-01-02/A.json.zst", raw, {}},
      {"", false, "2024-01-02/A.json.zst", "", {}},
      {zstd("{} {}"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd("{}x"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd(" \n"), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {zstd(""), true, "", "", {"invalid XBRL fact JSON", "*"}},
      {"", true, "", "", {"incomplete frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + (c.decompress ? " decompress" : " raw"));
    Charge unbounded;
    auto r = xbrl_item(job("A"), Buffer(c.object), c.decompress, unbounded);
    if (!c.error.empty()) {
      const Error* error = r.error();
      ASSERT_NE(error, nullptr);
      ASSERT_EQ(error->chain().size(), c.error.size()) << error->joined();
      EXPECT_EQ(error->message(), c.error[0]);
      if (c.error.size() > 1 && c.error[1] != "*") {
        EXPECT_EQ(error->chain()[1], c.error[1]);
      }
      EXPECT_EQ(error->joined().find(kApiKey), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.error(), nullptr) << r.error()->joined();
    if (c.names.empty()) {
      EXPECT_TRUE(r.is_missing());
      continue;
    }
    ASSERT_NE(r.documents(), nullptr);
    ASSERT_EQ(r.documents()->size(), 1u);
    EXPECT_EQ((*r.documents())[0].name, c.names[0]);
    EXPECT_EQ((*r.documents())[0].bytes.view(), c.bytes);
  }
}

}  // namespace
}  // namespace ad
