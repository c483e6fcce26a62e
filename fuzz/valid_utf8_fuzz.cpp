// valid_utf8_fuzz.cpp -- text from outside made valid UTF-8 before it goes
// into a JSON document (CCommon::ValidUtf8).
//
// Whatever the bytes, the result is well-formed UTF-8 as the small decoder
// below reads it (no overlong form, no surrogate, nothing above U+10FFFF, no
// cut sequence); well-formed text comes back unchanged; a second pass changes
// nothing; each byte gives at most three (one U+FFFD); and since the
// replacement works from left to right, well-formed text before the input
// and an ASCII byte after it are kept as they are, the rest unchanged.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "CCommon.h"
#include "fuzz_check.h"

namespace {

// Whether text is well-formed UTF-8: each code point in its shortest form,
// U+0000 to U+10FFFF without the surrogates U+D800 to U+DFFF. Written from
// the definition, by value, not by the table of valid byte ranges.
bool WellFormed(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t point;
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const uint32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < shortest || point > 0x10FFFF) return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string valid = CCommon::ValidUtf8(text);
  FUZZ_CHECK(WellFormed(valid));
  FUZZ_CHECK(valid.size() <= 3 * text.size());
  if (WellFormed(text)) FUZZ_CHECK(valid == text);
  FUZZ_CHECK(CCommon::ValidUtf8(valid) == valid);

  const std::string before = "caf\xC3\xA9 ";
  FUZZ_CHECK(CCommon::ValidUtf8(before + text) == before + valid);
  FUZZ_CHECK(CCommon::ValidUtf8(text + "\n") == valid + "\n");
  return 0;
}
