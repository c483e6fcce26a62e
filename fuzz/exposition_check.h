// exposition_check.h -- what the exporter's fuzz targets check of its
// answers: strict UTF-8, and sample lines of the Prometheus text format.

#ifndef FUZZ_EXPOSITION_CHECK_H_
#define FUZZ_EXPOSITION_CHECK_H_

#include <stddef.h>

#include <exception>
#include <string>

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
inline bool IsValidUtf8(const std::string& text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t length;
    unsigned int code, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (s[i + k] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

inline bool NameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// One sample line of the text format: NAME[{LABEL="VALUE",...}] VALUE.
inline bool IsSampleLine(const std::string& line) {
  size_t i = 0;
  if (line.empty() || !NameChar(line[0], true)) return false;
  while (i < line.size() && NameChar(line[i], i == 0)) ++i;
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      size_t start = i;
      while (i < line.size() && NameChar(line[i], i == start)) ++i;
      if (i == start || line.compare(i, 2, "=\"") != 0) return false;
      i += 2;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
          if (++i >= line.size() || (line[i] != '\\' && line[i] != '"' && line[i] != 'n')) {
            return false;
          }
        }
      }
      if (i >= line.size()) return false;
      ++i;  // the closing quote
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i >= line.size()) return false;
    ++i;  // the closing brace
  }
  if (i >= line.size() || line[i] != ' ') return false;
  const std::string value = line.substr(i + 1);
  if (value == "NaN" || value == "+Inf" || value == "-Inf") return true;
  size_t used = 0;
  try {
    std::stod(value, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == value.size();
}


// A whole answer: valid UTF-8, every line ended by a line feed and either a
// "# HELP" or "# TYPE" comment or a sample line.
inline bool IsExposition(const std::string& text) {
  if (!IsValidUtf8(text) || text.empty() || text.back() != '\n') return false;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0) continue;
    if (!IsSampleLine(line)) return false;
  }
  return true;
}

#endif  // FUZZ_EXPOSITION_CHECK_H_
