/*
 * Builds tar archives in memory and pairs each with the members and the error a reader should
 * report. Archives are plain strings of 512-byte blocks joined with +: a header block is filled
 * field by field and sealed with its checksum, then padded content follows. A test that patches a
 * finished header has to seal it again, or the reader would stop at the checksum instead of the
 * fault being tested; the bad-checksum sample skips this on purpose.
 */
#include "tar_samples.h"

#include <cstdio>

namespace ad::testing {
namespace {

// The explicit length keeps the embedded NUL and what follows it. The literal is split because
// "\000" in one piece would be read as a single octal escape, losing the two zeros.
constexpr std::string_view kUstar(
    "ustar\0"
    "00",
    8);
constexpr std::string_view kGnu("ustar  \0", 8);

// Overwrites in place, so the block keeps its size as long as the bytes end within it. Field
// widths aren't checked: a value longer than its field runs into the next one.
void put(std::string& block, size_t at, std::string_view bytes) {
  block.replace(at, bytes.size(), bytes);
}

// Recomputes the checksum, summing bytes as signed chars when asked.
void seal(std::string& block, bool signed_sum = false) {
  // The checksum is defined with its own field counted as eight blanks, so this must come before
  // the sum. It also lets a sealed block be sealed again after a change.
  put(block, 148, "        ");
  long sum = 0;
  for (char c : block) {
    // The two sums differ by 256 for each byte from 0x80 up: 0xE9 counts as 233 unsigned but -23
    // signed.
    sum += signed_sum ? static_cast<signed char>(c)
                      : static_cast<unsigned char>(c);
  }
  char field[24];  // room for any long, though a block's sum takes six digits
  std::snprintf(field, sizeof field, "%06lo", sum);
  // Six digits and the NUL are written; the field's eighth byte keeps its blank from above. The
  // largest unsigned sum, 512 * 255 = 130560, is 377000 in octal and fits.
  put(block, 148, std::string_view(field, 7));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TarSampleMember& m) {
  // A zero type prints as '@' so that no NUL lands in the test output, and content is shown by
  // size only to keep failures readable.
  return os << "{'" << (m.type ? m.type : '@') << "' " << m.path << " ("
            << m.content.size() << " bytes)}";
}

std::string tar_octal(size_t n) {
  // Room for 11 digits and the terminator: 5000 gives "00000011610". A size of 2^33 or more needs
  // a twelfth digit, which snprintf would cut off.
  char field[12];
  std::snprintf(field, sizeof field, "%011zo", n);
  return field;
}

std::string tar_header(std::string_view name, std::string_view size_field,
                       char type, std::string_view magic,
                       std::string_view prefix) {
  // Starting from NULs leaves unset fields empty and ends any value shorter than its field.
  std::string b(512, '\0');
  put(b, 0, name);
  put(b, 100, "0000644");
  put(b, 124, size_field);
  b[156] = type;
  put(b, 257, magic);
  put(b, 345, prefix);
  // Must stay last, since the checksum covers every field set above.
  seal(b);
  return b;
}

std::string tar_padded(std::string content) {
  // Rounds up to a multiple of 512: 3 becomes 512, 512 stays as it is, and empty content gets no
  // block at all.
  content.resize((content.size() + 511) / 512 * 512, '\0');
  return content;
}

std::string tar_member(std::string_view name, std::string content, char type) {
  // The header is built first because the next line moves `content` away, after which its size
  // can't be relied on.
  std::string head = tar_header(name, tar_octal(content.size()), type);
  return head + tar_padded(std::move(content));
}

// Starts from the smallest possible length, one digit plus the blank and newline, and counts up
// until the number agrees with itself. For the 17-byte "path=from/pax.txt" it tries 20, finds 2 +
// 17 + 2 = 21, and settles on 21.
std::string pax_record(std::string_view kv) {
  // The length counts its own digits.
  size_t len = kv.size() + 3;
  while (std::to_string(len).size() + kv.size() + 2 != len) ++len;
  return std::to_string(len) + " " + std::string(kv) + "\n";
}

std::string tar_end() { return std::string(1024, '\0'); }

std::vector<TarSample> hand_built_tar_samples() {
  const std::string end = tar_end();
  std::string bad_sum = tar_member("a", "x");
  // Changed after sealing and not sealed again, so the stored checksum is one less than the
  // block's real sum.
  bad_sum[0] = 'b';
  // The name needs a byte from 0x80 up; with plain ASCII the signed and unsigned sums would be
  // equal and the sample would prove nothing.
  std::string signed_sum = tar_header("caf\xE9", tar_octal(2));
  seal(signed_sum, true);
  std::string base256 = tar_header("b", "");
  // The top bit of the first byte marks a binary, big-endian size. The last two bytes give 2 * 256
  // + 1 = 513, matching the content in the table.
  put(base256, 124, std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x01", 12));
  seal(base256);
  std::string negative = base256;
  // Sets the sign bit as well, making the number negative. Sealing again ensures the size is
  // refused, not the checksum.
  negative[124] = '\xFF';
  seal(negative);
  std::string sparse = tar_header("sp", tar_octal(3), 'S', kGnu);
  sparse[482] = 1;  // one map block follows, then the data
  seal(sparse);
  // A zero at byte 504 says that no further map block follows, so the three data bytes start right
  // after this one.
  std::string sparse_map(512, '\0');
  sparse_map[504] = 0;
  const std::string pax_path = pax_record("path=from/pax.txt");
  // The record's content ends with a NUL, which the expected path in the table leaves out.
  const std::string long_name = std::string(200, 'L') + std::string(1, '\0');

  // Offsets in the errors follow from the block layout: tar_member("a", "1") fills 1024 bytes, so
  // the next header is at 1024, and data after a first header starts at 512. Unpadded "abc" is
  // still returned, and the error comes only when the reader looks for a header at 1024. "9 pathx"
  // with its two newlines is exactly 9 bytes, so only the missing '=' is at fault.
  return {
      {"empty archive", "", {}, ""},
      {"end marker only", end, {}, ""},
      {"bytes run out at a header boundary",
       tar_member("a", "1"),
       {{'0', "a", "1"}},
       ""},
      {"bad checksum",
       tar_member("a", "1") + bad_sum + end,
       {{'0', "a", "1"}},
       "archive header checksum mismatch"},
      {"signed checksum",
       signed_sum + tar_padded("ok") + end,
       {{'0', "caf\xE9", "ok"}},
       ""},
      {"zero block then members",
       std::string(512, '\0') + tar_member("a", "1"),
       {},
       ""},
      {"octal padded with blanks and NULs",
       tar_header("p", std::string("  00005\0 \0  ", 12)) + tar_padded("12345"),
       {{'0', "p", "12345"}},
       ""},
      {"all-NUL size is zero", tar_header("z", "") + end, {{'0', "z", ""}}, ""},
      {"size not octal",
       tar_header("p", "0000009") + end,
       {},
       "invalid size field in archive header at offset 0"},
      {"base-256 size",
       base256 + tar_padded(std::string(513, 'q')),
       {{'0', "b", std::string(513, 'q')}},
       ""},
      {"negative base-256 size",
       negative + end,
       {},
       "invalid size field in archive header at offset 0"},
      {"name field without NUL",
       tar_member(std::string(100, 'n'), "1"),
       {{'0', std::string(100, 'n'), "1"}},
       ""},
      {"ustar prefix",
       tar_header("name", tar_octal(0), '0', kUstar, "pre/fix") + end,
       {{'0', "pre/fix/name", ""}},
       ""},
      {"prefix area ignored in GNU form",
       tar_header("name", tar_octal(0), '0', kGnu, "pre") + end,
       {{'0', "name", ""}},
       ""},
      {"size beyond the archive",
       tar_header("a", tar_octal(5000)) + end,
       {},
       "archive member cut short at offset 512"},
      {"huge size",
       tar_header("a", "77777777777") + end,
       {},
       "archive member cut short at offset 512"},
      {"header cut short",
       tar_member("a", "1") + std::string(100, '\0'),
       {{'0', "a", "1"}},
       "archive header cut short at offset 1024"},
      {"content without padding",
       tar_header("a", tar_octal(3)) + "abc",
       {{'0', "a", "abc"}},
       "archive header cut short at offset 1024"},
      {"directory size carries no data",
       tar_header("d/", tar_octal(512), '5') + tar_member("a", "1"),
       {{'5', "d/", ""}, {'0', "a", "1"}},
       ""},
      {"GNU sparse with a map block",
       sparse + sparse_map + tar_padded("abc") + tar_member("a", "1"),
       {{'S', "sp", "abc"}, {'0', "a", "1"}},
       ""},
      {"PAX path and size for the next member only",
       tar_member("h", pax_path + pax_record("size=2"), 'x') +
           tar_header("short", tar_octal(0)) + tar_padded("hi") +
           tar_member("b", "1"),
       {{'0', "from/pax.txt", "hi"}, {'0', "b", "1"}},
       ""},
      {"GNU long name wins over PAX path",
       tar_member("h", pax_path, 'x') +
           tar_member("././@LongLink", long_name, 'L') +
           tar_member("short", "1"),
       {{'0', std::string(200, 'L'), "1"}},
       ""},
      {"long link and global headers consumed",
       tar_member("g", pax_record("path=global"), 'g') +
           tar_member("k", "target", 'K') + tar_member("ln", "", '2'),
       {{'2', "ln", ""}},
       ""},
      {"PAX record with a wrong length",
       tar_member("h", "99 path=x\n", 'x') + tar_member("a", "1"),
       {},
       "malformed PAX header at offset 0"},
      {"PAX record too short for its length",
       tar_member("h", "3 p\n", 'x') + tar_member("a", "1"),
       {},
       "malformed PAX header at offset 0"},
      {"PAX record without '='",
       tar_member("h", "9 pathx\n\n", 'x'),
       {},
       "malformed PAX header at offset 0"},
      {"paths taken as stored",
       tar_member("../../x", "1") + tar_member("/etc/passwd", "2"),
       {{'0', "../../x", "1"}, {'0', "/etc/passwd", "2"}},
       ""},
  };
}

}  // namespace ad::testing
