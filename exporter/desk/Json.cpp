// Json.cpp -- JSON strings and numbers for the desk's answers.

#include "desk/Json.h"

#include <cmath>
#include <cstdio>

#include "probe/Metrics.h"

namespace tavrin {

std::string JsonString(const std::string& text) {
  const std::string valid = ValidUtf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (size_t i = 0; i < valid.size(); i++) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line in older JavaScript.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Two more bytes are consumed here, as the loop's own i++ skips the first.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string JsonNumber(double v, int digits) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  // Whole values below 2^53 print without an exponent, e.g. 1797146640 stays "1797146640"; others
  // use %g, so 0.25 with 13 digits prints "0.25".
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    snprintf(buf, sizeof buf, "%.*g", digits, v);
  }
  return buf;
}

}  // namespace tavrin
