/*
 * Turns errno values into messages and renders an error's chain, either joined by colons or as an
 * indented report.
 */
#include "base/error.h"

#include <cstring>

namespace ad {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error error(std::string(text) + " (os error " + std::to_string(err) + ")");
  error.os_error_ = err;
  return error;
}

std::string Error::joined() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `message`, indenting every line after the first by `indent`.
void append_indented(std::string& out, std::string_view message,
                     std::string_view indent) {
  size_t start = 0;
  for (;;) {
    size_t nl = message.find('\n', start);
    // Copies the newline along with its line, so that the indent lands at the start of the next
    // one; without a newline, the rest is taken whole.
    out.append(message.substr(start, nl == std::string_view::npos
                                         ? std::string_view::npos
                                         : nl + 1 - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out.append(indent);
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, chain_.front(), "");
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    // A single cause is shown without a number; from two causes on, each gets an index counted
    // from 0.
    if (chain_.size() == 2) {
      out += "\n    ";
      append_indented(out, chain_[1], "    ");
    } else {
      for (size_t i = 1; i < chain_.size(); ++i) {
        std::string index = std::to_string(i - 1);
        out += '\n';
        // Right-aligns the index in five columns: "0" gets four spaces. With the ": " after it the
        // message starts at column seven, which the seven-space indent of its further lines
        // matches. A longer index gets no padding, as the subtraction would wrap.
        out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
        out += index;
        out += ": ";
        append_indented(out, chain_[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace ad
