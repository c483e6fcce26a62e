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

#include "probe/Metrics.h"
#include "exposition_check.h"
#include "fuzz_check.h"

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
