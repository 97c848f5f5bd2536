/*
 * Checks how item names are put together and taken apart: pieces are joined with "/", a path is
 * reduced to its last usable component, and a document's name gains or loses ".zst". Each test
 * walks a table of inputs and expected results. Of these functions only file_name can fail;
 * joining lets ".." through unchanged.
 */
#include "format/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ad {
namespace {

// A separator is added only where one is missing: an empty piece brings no extra "/", and the two
// in "a//" are kept as they are, not collapsed.
TEST(NamesTest, JoinItemName) {
  struct Case {
    std::vector<std::string> pieces;
    std::string name;
  };
  const Case cases[] = {
      {{"2024-01-02", "0000000000-24-000001.sgml"},
       "2024-01-02/0000000000-24-000001.sgml"},
      {{"2024-01-02", "0000000000-24-000001", "0001.htm"},
       "2024-01-02/0000000000-24-000001/0001.htm"},
      // A date ending in "/" must not give a doubled "/".
      {{"2024-01-02/", "acc", "0001.htm"}, "2024-01-02/acc/0001.htm"},
      {{"", "acc"}, "acc"},
      {{"a", "", "b"}, "a/b"},
      {{"a//", "b"}, "a//b"},
      // A rooted piece replaces everything before it; the writer refuses it.
      {{"2024-01-02", "acc", "/etc/passwd"}, "/etc/passwd"},
      {{"2024-01-02", "/x", "y"}, "/x/y"},
      {{"2024-01-02", "..", "x"}, "2024-01-02/../x"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Extends `joined` in place, so the order of the calls is the order within the name; with no
    // pieces it stays empty.
    for (const auto& piece : c.pieces) join_piece(joined, piece);
    EXPECT_EQ(joined, c.name) << "pieces ending " << c.name;
  }
  EXPECT_EQ(join_item_name({"2024-01-02/", "acc", "metadata.json"}),
            "2024-01-02/acc/metadata.json");
}

// Trailing slashes and "." components are skipped, so "a/." gives "a". A ".." earlier in the path
// does no harm, and "..." is an ordinary name.
TEST(NamesTest, FileNameTakesLastUsableComponent) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"metadata.json", "metadata.json"},
      {"a/b/0001.htm", "0001.htm"},
      {"./metadata.json", "metadata.json"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"/abs//dir/./x.txt/", "x.txt"},
      {"../x", "x"},
      {"a/../b", "b"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    Result<std::string> got = file_name(c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().joined();
    EXPECT_EQ(*got, c.name) << c.path;
  }
}

// A final ".." is neither resolved nor skipped: "a/.." does not fall back to "a". The message
// quotes the path with quotes, backslashes and newlines escaped, and the raw strings show it as
// printed.
TEST(NamesTest, FileNameRefusesPathsWithoutUsableComponent) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"", R"(invalid archive filename: "")"},
      {"/", R"(invalid archive filename: "/")"},
      {".", R"(invalid archive filename: ".")"},
      {"..", R"(invalid archive filename: "..")"},
      {"a/..", R"(invalid archive filename: "a/..")"},
      {"a/../", R"(invalid archive filename: "a/../")"},
      {"././/", R"(invalid archive filename: "././/")"},
      {"x\"\\\n/..", R"(invalid archive filename: "x\"\\\n/..")"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = file_name(c.path);
    ASSERT_FALSE(got.ok()) << c.path << " gave " << *got;
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.message})
        << c.path;
  }
}

// Decompressing strips one ".zst" at most, so "a.zst.zst" gives "a.zst"; keeping adds it only if
// it is not there yet. The match is case-sensitive and includes the dot, so "a.ZST" and "zst"
// count as having no suffix, while ".zst" alone is stripped to an empty name.
TEST(NamesTest, DocumentOutputName) {
  struct Case {
    std::string name;
    std::string decompressed;  // decompress true
    std::string kept;          // decompress false
  };
  const Case cases[] = {
      {"0001.htm.zst", "0001.htm", "0001.htm.zst"},
      {"0001.htm", "0001.htm", "0001.htm.zst"},
      {".zst", "", ".zst"},
      {"abc", "abc", "abc.zst"},
      {"", "", ".zst"},
      {"zst", "zst", "zst.zst"},
      {"a.ZST", "a.ZST", "a.ZST.zst"},
      {"a.zst.zst", "a.zst", "a.zst.zst"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_output_name(c.name, true), c.decompressed) << c.name;
    EXPECT_EQ(document_output_name(c.name, false), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace ad
