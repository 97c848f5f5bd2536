// Archives written by GNU tar and Python's tarfile, and hand-built headers
// for the malformed and unusual cases those tools never write.

#include "format/tar_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace ad {
namespace {

namespace fs = std::filesystem;

struct Member {
  char type;
  std::string path;
  std::string content;
  bool operator==(const Member&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << "{'" << (m.type ? m.type : '@') << "' " << m.path << " ("
            << m.content.size() << " bytes)}";
}

// Every member of `archive`, or the reader's error message.
std::vector<Member> read_all(std::string archive, std::string* error) {
  TarReader reader{Buffer(std::move(archive))};
  std::vector<Member> out;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      *error = next.error().joined();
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
  std::vector<std::string> argv = {
      "tar",           "--format=" + format, "-C", dir.path(), "-cf",
      dir / "out.tar", "--no-recursion"};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = testing::run_process(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return file_bytes(dir / "out.tar");
}

TEST(TarReaderTest, ReadsGnuTarFormats) {
  const std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b') +
                           "/deep.txt";            // splits into prefix
  const std::string wide = std::string(120, 'w');  // one piece over 100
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
    fs::create_hard_link(dir / "docs/0001.htm", dir / "hard");
    std::vector<std::string> entries = {"docs",  "docs/0001.htm", "sym", "hard",
                                        "empty", "big",           deep};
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
    auto r = testing::run_process(
        {"python3", "-c", script, c.format, dir / "out.tar"});
    ASSERT_EQ(r.exit_status, 0) << c.format << ": " << r.err;
    std::vector<Member> want = {{'0', "meta/metadata.json", "{}"},
                                {'6', "fifo", ""}};
    if (c.long_names) {
      want.push_back({'0', std::string(150, 'd') + "/long.txt", "long"});
      want.push_back({'0', "caf\xC3\xA9.txt", "cafe"});
    }
    want.push_back({'0', "last", std::string(513, 'x')});
    std::string error;
    auto got = read_all(file_bytes(dir / "out.tar"), &error);
    EXPECT_EQ(error, "") << c.format;
    EXPECT_EQ(got, want) << c.format;
  }
}

// ---- Hand-built headers ----

constexpr std::string_view kUstar(
    "ustar\0"
    "00",
    8);
constexpr std::string_view kGnu("ustar  \0", 8);

void put(std::string& block, size_t at, std::string_view bytes) {
  block.replace(at, bytes.size(), bytes);
}

// Recomputes the checksum, summing bytes as signed chars when asked.
void seal(std::string& block, bool signed_sum = false) {
  put(block, 148, "        ");
  long sum = 0;
  for (char c : block) {
    sum += signed_sum ? static_cast<signed char>(c)
                      : static_cast<unsigned char>(c);
  }
  char field[24];  // room for any long, though a block's sum takes six digits
  std::snprintf(field, sizeof field, "%06lo", sum);
  put(block, 148, std::string_view(field, 7));
}

std::string octal(size_t n) {
  char field[12];
  std::snprintf(field, sizeof field, "%011zo", n);
  return field;
}

// One header block with `size_field` stored verbatim.
std::string header(std::string_view name, std::string_view size_field,
                   char type = '0', std::string_view magic = kUstar,
                   std::string_view prefix = "") {
  std::string b(512, '\0');
  put(b, 0, name);
  put(b, 100, "0000644");
  put(b, 124, size_field);
  b[156] = type;
  put(b, 257, magic);
  put(b, 345, prefix);
  seal(b);
  return b;
}

std::string padded(std::string content) {
  content.resize((content.size() + 511) / 512 * 512, '\0');
  return content;
}

std::string member(std::string_view name, std::string content,
                   char type = '0') {
  std::string head = header(name, octal(content.size()), type);
  return head + padded(std::move(content));
}

std::string pax_record(std::string_view kv) {
  // The length counts its own digits.
  size_t len = kv.size() + 3;
  if (std::to_string(len).size() + kv.size() + 2 != len) ++len;
  return std::to_string(len) + " " + std::string(kv) + "\n";
}

const std::string kEnd(1024, '\0');

TEST(TarReaderTest, HandBuiltArchives) {
  struct Case {
    std::string label;
    std::string archive;
    std::vector<Member> want;
    std::string error;
  };
  std::string bad_sum = member("a", "x");
  bad_sum[0] = 'b';
  std::string signed_sum = header("caf\xE9", octal(2));
  seal(signed_sum, true);
  std::string base256 = header("b", "");
  put(base256, 124, std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x01", 12));
  seal(base256);
  std::string negative = base256;
  negative[124] = '\xFF';
  seal(negative);
  std::string sparse = header("sp", octal(3), 'S', kGnu);
  sparse[482] = 1;  // one map block follows, then the data
  seal(sparse);
  std::string sparse_map(512, '\0');
  sparse_map[504] = 0;
  const std::string pax_path = pax_record("path=from/pax.txt");
  const std::string long_name = std::string(200, 'L') + std::string(1, '\0');

  const Case cases[] = {
      {"empty archive", "", {}, ""},
      {"end marker only", kEnd, {}, ""},
      {"bytes run out at a header boundary",
       member("a", "1"),
       {{'0', "a", "1"}},
       ""},
      {"bad checksum",
       member("a", "1") + bad_sum + kEnd,
       {{'0', "a", "1"}},
       "archive header checksum mismatch"},
      {"signed checksum",
       signed_sum + padded("ok") + kEnd,
       {{'0', "caf\xE9", "ok"}},
       ""},
      {"zero block then members",
       std::string(512, '\0') + member("a", "1"),
       {},
       ""},
      {"octal padded with blanks and NULs",
       header("p", std::string("  00005\0 \0  ", 12)) + padded("12345"),
       {{'0', "p", "12345"}},
       ""},
      {"all-NUL size is zero", header("z", "") + kEnd, {{'0', "z", ""}}, ""},
      {"size not octal",
       header("p", "0000009") + kEnd,
       {},
       "invalid size field in archive header at offset 0"},
      {"base-256 size",
       base256 + padded(std::string(513, 'q')),
       {{'0', "b", std::string(513, 'q')}},
       ""},
      {"negative base-256 size",
       negative + kEnd,
       {},
       "invalid size field in archive header at offset 0"},
      {"name field without NUL",
       member(std::string(100, 'n'), "1"),
       {{'0', std::string(100, 'n'), "1"}},
       ""},
      {"ustar prefix",
       header("name", octal(0), '0', kUstar, "pre/fix") + kEnd,
       {{'0', "pre/fix/name", ""}},
       ""},
      {"prefix area ignored in GNU form",
       header("name", octal(0), '0', kGnu, "pre") + kEnd,
       {{'0', "name", ""}},
       ""},
      {"size beyond the archive",
       header("a", octal(5000)) + kEnd,
       {},
       "archive member cut short at offset 512"},
      {"huge size",
       header("a", "77777777777") + kEnd,
       {},
       "archive member cut short at offset 512"},
      {"header cut short",
       member("a", "1") + std::string(100, '\0'),
       {{'0', "a", "1"}},
       "archive header cut short at offset 1024"},
      {"content without padding",
       header("a", octal(3)) + "abc",
       {{'0', "a", "abc"}},
       "archive header cut short at offset 1024"},
      {"directory size carries no data",
       header("d/", octal(512), '5') + member("a", "1"),
       {{'5', "d/", ""}, {'0', "a", "1"}},
       ""},
      {"GNU sparse with a map block",
       sparse + sparse_map + padded("abc") + member("a", "1"),
       {{'S', "sp", "abc"}, {'0', "a", "1"}},
       ""},
      {"PAX path and size for the next member only",
       member("h", pax_path + pax_record("size=2"), 'x') +
           header("short", octal(0)) + padded("hi") + member("b", "1"),
       {{'0', "from/pax.txt", "hi"}, {'0', "b", "1"}},
       ""},
      {"GNU long name wins over PAX path",
       member("h", pax_path, 'x') + member("././@LongLink", long_name, 'L') +
           member("short", "1"),
       {{'0', std::string(200, 'L'), "1"}},
       ""},
      {"long link and global headers consumed",
       member("g", pax_record("path=global"), 'g') +
           member("k", "target", 'K') + member("ln", "", '2'),
       {{'2', "ln", ""}},
       ""},
      {"PAX record with a wrong length",
       member("h", "99 path=x\n", 'x') + member("a", "1"),
       {},
       "malformed PAX header at offset 0"},
      {"PAX record too short for its length",
       member("h", "3 p\n", 'x') + member("a", "1"),
       {},
       "malformed PAX header at offset 0"},
      {"PAX record without '='",
       member("h", "9 pathx\n\n", 'x'),
       {},
       "malformed PAX header at offset 0"},
      {"paths taken as stored",
       member("../../x", "1") + member("/etc/passwd", "2"),
       {{'0', "../../x", "1"}, {'0', "/etc/passwd", "2"}},
       ""},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = read_all(c.archive, &error);
    EXPECT_EQ(error, c.error) << c.label;
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace
}  // namespace ad
