/*
 * Checks, repairs and quotes text on top of one strict UTF-8 decoder. The decoder returns a
 * sequence's length, or 0 along with how many bytes are bad and whether the text ran out. The
 * prefix and validity checks rest on the first fault found. The lossy copy skips a whole bad run
 * per replacement, while the quoted form escapes a single bad byte and tries again at the next.
 */
#include "base/debug_quote.h"

#include <cstdint>
#include <cstdio>

namespace ad {

namespace {

// Decodes one UTF-8 sequence at `s[i]`. Returns its length and sets `cp`, or
// returns 0 when the bytes there do not start a valid sequence; `bad` then
// holds the length of the maximal invalid subsequence (at least 1) and
// `truncated` whether the text ended inside it.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp, size_t& bad,
                   bool& truncated) {
  bad = 1;
  truncated = false;
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // Only the second byte's range narrows: E0 80 would begin an overlong form and ED A0 a
    // surrogate. The F0 and F4 limits below likewise bar overlong forms and values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so `bad` stays 1.
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      truncated = true;
      return 0;
    }
    uint8_t b = at(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // For C3 A9, `cp` goes from 3 to (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
    // Counts the bytes accepted so far: E2 82 41 leaves `bad` at 2, so 41 is decoded afresh.
    bad = k + 1;
  }
  return len;
}

size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
  bool truncated;
  return decode_utf8(s, i, cp, bad, truncated);
}

size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  size_t bad;
  return decode_utf8(s, i, cp, bad);
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  size_t i = 0;
  uint32_t cp;
  while (i < text.size()) {
    // Fast path over ASCII runs: manifests and names are mostly ASCII.
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    bool truncated;
    size_t n = decode_utf8(text, i, cp, bad, truncated);
    if (n == 0) {
      // A text ending in E2 82 yields the index of E2 and no length, as further bytes could still
      // complete it.
      return Utf8Fault{i, truncated ? std::nullopt : std::optional(bad)};
    }
    i += n;
  }
  return std::nullopt;
}

size_t valid_utf8_prefix(std::string_view text) {
  auto fault = first_utf8_fault(text);
  return fault ? fault->index : text.size();
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

std::string utf8_lossy(std::string_view text) {
  size_t good = valid_utf8_prefix(text);
  if (good == text.size()) return std::string(text);
  std::string out(text.substr(0, good));
  size_t i = good;
  while (i < text.size()) {
    uint32_t cp;
    size_t bad;
    size_t n = decode_utf8(text, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop moves on even at a lone stray byte.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<uint8_t>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ad
