// The header the batch writer puts before each document: its fields byte
// for byte, and the name rule.

#include "format/tar_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace ad {
namespace {

// The expected header is built from c.stored, not from what normalize_tar_name returned, so a
// wrong normalized name shows up in the bytes as well as in the direct comparison.
TEST(TarHeaderTest, FieldsByteForByte) {
  struct Case {
    std::string name;
    uint64_t size;
    std::string stored;
  };
  const std::string n100(100, 'n');
  // 49 + 1 + 50 bytes make exactly 100, the longest name accepted. With "./" in front the raw name
  // is 102 bytes and still passes, so the limit applies after "." components are dropped.
  const std::string two_parts =
      std::string(49, 'x') + "/" + std::string(50, 'y');
  const Case cases[] = {
      {"a", 0, "a"},
      {"2024-01-02/0000000000-24-000001.sgml", 1000,
       "2024-01-02/0000000000-24-000001.sgml"},
      {"./a//b", 512, "a/b"},
      {"a/./b/./c", 1, "a/b/c"},
      {n100, 7, n100},  // fills the field, no terminator
      {"./" + two_parts, 3, two_parts},
      {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
      {"a", 8589934591, "a"},  // largest octal size: 11 sevens
      {"a", 8589934592, "a"},  // base-256 from 2^33 on
      {"a", 0x0123456789abcdefULL, "a"},
      {"a", UINT64_MAX, "a"},
  };
  for (const auto& c : cases) {
    auto stored = normalize_tar_name(c.name);
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error().message();
    EXPECT_EQ(*stored, c.stored);
    const tar::HeaderBlock header = tar::file_header(*stored, c.size);
    const auto want = testing::gnu_file_header(c.stored, c.size);
    for (size_t i = 0; i < want.size(); ++i) {
      // Going through unsigned char keeps bytes from 0x80 up positive, and int makes a mismatch
      // print as numbers rather than raw characters.
      ASSERT_EQ(static_cast<int>(static_cast<unsigned char>(header[i])),
                static_cast<int>(static_cast<unsigned char>(want[i])))
          << "byte " << i << " of header for " << c.name << " size " << c.size;
    }
  }
}

// Each message ends with the part of the name accepted before the refusal: "./a//b/.." fails after
// "a/b". A refused ".." leaves that part without a trailing slash, while a component that is too
// long or holds a NUL leaves the slash on, as in "dir/".
TEST(TarHeaderTest, NameRefusals) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string relative = "paths in archives must be relative";
  const std::string parent = "paths in archives must not have `..`";
  const std::string empty =
      "paths in archives must have at least one component";
  const std::string too_long = "provided value is too long";
  const std::string nul = "provided value contains a nul byte";
  const std::string a100(100, 'a');
  const std::string tail = " when setting path for ";
  // Where a name has two faults, the case fixes which is reported. Components are taken left to
  // right, so "a/../" plus 101 bytes reports the "..", and length comes before content, so "d/"
  // plus 100 NULs is too long. Names with a NUL need an explicit length, or the string would stop
  // at it.
  const Case cases[] = {
      {"/abs/name", relative + tail},
      {"/", relative + tail},
      {"..", parent + tail},
      {"./..", parent + tail},
      {"a/../b", parent + tail + "a"},
      {"./a//b/..", parent + tail + "a/b"},
      {"a/.." + std::string(98, 'x'), too_long + tail + "a/"},  // not ".."
      {"", empty + tail},
      {std::string(101, 'a'), too_long + tail},
      {"dir/" + std::string(97, 'b'), too_long + tail + "dir/"},
      {a100 + "/", too_long + tail + a100},
      {a100 + "/b", too_long + tail + a100},
      {std::string("a\0b", 3), nul + tail},
      {std::string("d/a\0b", 5), nul + tail + "d/"},
      {"d/" + std::string(100, '\0'), too_long + tail + "d/"},
      {"a/../" + std::string(101, 'x'), parent + tail + "a"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize_tar_name(c.name);
    ASSERT_FALSE(normalized.ok()) << c.name;
    EXPECT_EQ(normalized.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ad
