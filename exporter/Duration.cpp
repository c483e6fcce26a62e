// Duration.cpp -- Prometheus' duration syntax.

#include "Duration.h"

#include <cstring>

namespace tavrin {

// The whole text is read as number-unit pairs with no blanks or signs, so " 1m" or "-1m" fails at
// the first pair for want of a digit.
bool ParseDuration(const std::string& text, int64_t* milliseconds, std::string* err) {
  static const struct { const char* unit; int64_t ms; } kUnits[] = {
      {"y", 365LL * 86400000}, {"w", 7LL * 86400000}, {"d", 86400000}, {"h", 3600000},
      {"m", 60000},            {"s", 1000},           {"ms", 1}};
  const int kCount = sizeof kUnits / sizeof kUnits[0];
  // A bare "0" is the only number taken without a unit; "1" alone goes on and is refused because
  // its unit is empty.
  if (text == "0") {
    *milliseconds = 0;
    return true;
  }
  int64_t total = 0;
  int next_unit = 0;  // units must come in falling order, each once
  size_t i = 0;
  if (text.empty()) {
    *err = "empty duration";
    return false;
  }
  while (i < text.size()) {
    size_t digits = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before the step, so n * 10 + 9 can never pass INT64_MAX; a few values just under
      // the limit are refused along with those above it.
      if (n > (INT64_MAX - 9) / 10) {
        *err = "duration out of range: " + text;
        return false;
      }
      n = n * 10 + (text[i] - '0');
      i++;
    }
    if (i == digits) {
      *err = "not a duration (a number and a unit such as 15s, 1m, 2h): " + text;
      return false;
    }
    size_t letters = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) i++;
    // The unit is the whole run of non-digits, so "100ms" reads as "ms" and not as "m", and "1.5m"
    // reads "." and is refused.
    const std::string unit = text.substr(letters, i - letters);
    // The search starts after the last unit used. In "1h30m", "h" is found at index 3 and the next
    // search starts at 4, where "m" is. In "1m1h", the search for "h" starts at 5 and never
    // reaches it.
    int u = next_unit;
    while (u < kCount && unit != kUnits[u].unit) u++;
    if (u == kCount) {
      *err = "not a duration (units y, w, d, h, m, s, ms, each once, largest first): " + text;
      return false;
    }
    // Refuses before adding when n * ms would carry total past INT64_MAX.
    if (n > (INT64_MAX - total) / kUnits[u].ms) {
      *err = "duration out of range: " + text;
      return false;
    }
    total += n * kUnits[u].ms;
    next_unit = u + 1;
  }
  *milliseconds = total;
  return true;
}

}  // namespace tavrin
