// Archives written by GNU tar and Python's tarfile, and hand-built headers
// (tar_samples.h) for the malformed and unusual cases those tools never
// write.

#include "format/tar_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tar_samples.h"
#include "test_util.h"

namespace ad {
namespace {

namespace fs = std::filesystem;

using Member = testing::TarSampleMember;

// Every member of `archive`, or the reader's error message.
std::vector<Member> read_all(std::string archive, std::string* error) {
  // The reader takes over the archive's bytes, and each member's content is copied out of its
  // view, so the returned members don't depend on the reader, which dies with this call.
  TarReader reader{Buffer(std::move(archive))};
  std::vector<Member> out;
  // next() has three outcomes: an error, an empty optional at the end of the archive, or a member.
  // Only the first writes to `error`, so callers must pass in an empty string to recognise a clean
  // end.
  for (;;) {
    auto next = reader.next();
    if (!next) {
      *error = next.error().joined();
      // Members read before the failure are still returned, which lets a test check how far the
      // reader got.
      return out;
    }
    if (!*next) return out;
    out.push_back(
        {(*next)->type, (*next)->path, std::string((*next)->content.view())});
  }
}

std::string file_bytes(const std::string& path) {
  return testing::read_file(path);
}

// ---- Archives made by real tools ----

// Files under a fresh directory, archived by GNU tar in `format`, entries
// named in order and not recursed into.
std::string gnu_tar(const std::string& format,
                    const std::vector<std::string>& entries,
                    const testing::TempDir& dir) {
  // -C makes the stored names relative to the temporary directory. Without --no-recursion, naming
  // "docs" would also archive docs/0001.htm, which is listed as an entry of its own.
  std::vector<std::string> argv = {
      "tar",           "--format=" + format, "-C", dir.path(), "-cf",
      dir / "out.tar", "--no-recursion"};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = testing::run_process(argv);
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return file_bytes(dir / "out.tar");
}

TEST(TarReaderTest, ReadsGnuTarFormats) {
  // The path is 60 + 1 + 60 + 9 = 130 bytes, too long for the 100-byte name field, but ustar can
  // cut it at the last slash into a 121-byte prefix and "deep.txt".
  const std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b') +
                           "/deep.txt";            // splits into prefix
  const std::string wide = std::string(120, 'w');  // one piece over 100
  // 1500 bytes take three 512-byte blocks, the last with 36 bytes of padding that must not reach
  // the content.
  const std::string big(1500, 'z');                // spans blocks
  struct Case {
    std::string format;
    bool wide_name;  // ustar cannot hold a piece over 100 bytes
  };
  const Case cases[] = {{"gnu", true}, {"ustar", false}, {"pax", true}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::create_directories(dir / "docs");
    fs::create_directories(dir / deep.substr(0, deep.rfind('/')));
    testing::write_file(dir / "docs/0001.htm", "alpha");
    testing::write_file(dir / "empty", "");
    testing::write_file(dir / "big", big);
    testing::write_file(dir / deep, "deep");
    fs::create_symlink("docs/0001.htm", dir / "sym");
    // "hard" must come after docs/0001.htm in the entries: tar stores the data with the first name
    // it meets and writes the later one as a type '1' link without data.
    fs::create_hard_link(dir / "docs/0001.htm", dir / "hard");
    std::vector<std::string> entries = {"docs",  "docs/0001.htm", "sym", "hard",
                                        "empty", "big",           deep};
    // tar adds the slash to a directory's name, so the entry "docs" is expected as "docs/". Links
    // are expected with empty content because their target isn't part of a Member.
    std::vector<Member> want = {
        {'5', "docs/", ""}, {'0', "docs/0001.htm", "alpha"},
        {'2', "sym", ""},   {'1', "hard", ""},
        {'0', "empty", ""}, {'0', "big", big},
        {'0', deep, "deep"}};
    if (c.wide_name) {
      testing::write_file(dir / wide, "wide");
      entries.push_back(wide);
      want.push_back({'0', wide, "wide"});
    }
    std::string error;
    auto got = read_all(gnu_tar(c.format, entries, dir), &error);
    EXPECT_EQ(error, "") << c.format;
    EXPECT_EQ(got, want) << c.format;
  }
}

TEST(TarReaderTest, ReadsPythonTarfileFormats) {
  // A PAX global header, a non-ASCII name (a PAX path record in PAX form),
  // a long name and a FIFO.
  const std::string script = R"(
import io, sys, tarfile
fmt = getattr(tarfile, sys.argv[1])
extra = {"pax_headers": {"comment": "global"}} if sys.argv[1] == "PAX_FORMAT" else {}
with tarfile.open(sys.argv[2], "w", format=fmt, **extra) as t:
    def add(name, data, kind=tarfile.REGTYPE):
        info = tarfile.TarInfo(name)
        info.type = kind
        info.size = len(data)
        t.addfile(info, io.BytesIO(data) if data else None)
    add("meta/metadata.json", b"{}")
    add("fifo", b"", tarfile.FIFOTYPE)
    if sys.argv[1] != "USTAR_FORMAT":
        add("d" * 150 + "/long.txt", b"long")
        add("caf\u00e9.txt", b"cafe")
    add("last", b"x" * 513)
)";
  struct Case {
    std::string format;
    bool long_names;
  };
  const Case cases[] = {
      {"GNU_FORMAT", true}, {"PAX_FORMAT", true}, {"USTAR_FORMAT", false}};
  for (const auto& c : cases) {
    testing::TempDir dir;
    // With -c, Python puts "-c" in sys.argv[0], so the format is argv[1] and the output path
    // argv[2], as the script reads them.
    auto r = testing::run_process(
        {"python3", "-c", script, c.format, dir / "out.tar"});
    ASSERT_EQ(r.exit_status, 0) << c.format << ": " << r.err;
    // The global header written in PAX form must not appear as a member, so the list starts with
    // the same two entries in every format.
    std::vector<Member> want = {{'0', "meta/metadata.json", "{}"},
                                {'6', "fifo", ""}};
    if (c.long_names) {
      want.push_back({'0', std::string(150, 'd') + "/long.txt", "long"});
      want.push_back({'0', "caf\xC3\xA9.txt", "cafe"});
    }
    // One byte more than a block: the content needs a second block, of which 511 bytes are
    // padding.
    want.push_back({'0', "last", std::string(513, 'x')});
    std::string error;
    auto got = read_all(file_bytes(dir / "out.tar"), &error);
    EXPECT_EQ(error, "") << c.format;
    EXPECT_EQ(got, want) << c.format;
  }
}

// Error and members are both compared, so a sample that fails midway also pins down the members
// delivered before the fault.
TEST(TarReaderTest, HandBuiltArchives) {
  for (const auto& c : testing::hand_built_tar_samples()) {
    std::string error;
    auto got = read_all(c.archive, &error);
    EXPECT_EQ(error, c.error) << c.label;
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace
}  // namespace ad
