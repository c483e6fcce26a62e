// exporter_metrics_fuzz.cpp -- a text received from an appliance's monitor,
// mapped to Prometheus series.
//
// Whatever the text, the answer is a valid exposition: valid UTF-8, lines
// ending in a line feed, each a "# HELP"/"# TYPE" comment or a sample
// NAME{LABELS} VALUE whose label values keep their quotes, backslashes and
// line feeds escaped, with tavrin_probe_success and the duration always in
// it. A text that is no complete document adds no series. ValidUtf8 gives
// valid UTF-8 without NUL, changes nothing that already is, and twice is once.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "Metrics.h"
#include "fuzz_check.h"

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(const std::string& text) {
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

bool NameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// One sample line of the text format: NAME[{LABEL="VALUE",...}] VALUE.
bool IsSampleLine(const std::string& line) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string valid = tavrin::ValidUtf8(text);
  FUZZ_CHECK(IsValidUtf8(valid) && valid.find('\0') == std::string::npos);
  FUZZ_CHECK(tavrin::ValidUtf8(valid) == valid);
  if (IsValidUtf8(text) && text.find('\0') == std::string::npos) FUZZ_CHECK(valid == text);

  std::string why;
  const bool complete = tavrin::ReadStatistics(text, nullptr, &why);
  if (!complete) FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos);

  const std::string exposition = tavrin::ProbeExposition(complete, 0.25, &text);
  FUZZ_CHECK(IsValidUtf8(exposition));
  FUZZ_CHECK(!exposition.empty() && exposition.back() == '\n');
  bool success = false, duration = false, other = false;
  size_t start = 0;
  while (start < exposition.size()) {
    const size_t end = exposition.find('\n', start);
    const std::string line = exposition.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0) continue;
    FUZZ_CHECK(IsSampleLine(line));
    if (line.compare(0, 21, "tavrin_probe_success ") == 0) {
      success = true;
    } else if (line.compare(0, 30, "tavrin_probe_duration_seconds ") == 0) {
      duration = true;
    } else {
      other = true;
    }
  }
  FUZZ_CHECK(success && duration);
  if (!complete) FUZZ_CHECK(!other);
  return 0;
}
