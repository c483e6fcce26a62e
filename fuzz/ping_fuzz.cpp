// ping_fuzz.cpp -- ping's output as the collector reads it, and the host
// check that guards ping's command line.
//
// Whatever ping prints, the four figures are finite (a NaN or an infinity
// would make picojson throw and end the collector thread), figures that the
// output does not hold stay 0, and the value serialises to the object with
// the four members clients read.

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>

#include "SysStats.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  PingTimes times = parsePingOutput(output);
  for (double figure : {times.loss, times.min, times.avg, times.max}) {
    FUZZ_CHECK(std::isfinite(figure));
  }
  // Everything is read up to the first NUL, as the shell runner's text would be.
  const std::string text = output.substr(0, output.find('\0'));
  if (text.find("packet loss") == std::string::npos) FUZZ_CHECK(times.loss == 0);
  if (text.find("rtt") == std::string::npos) {
    FUZZ_CHECK(times.min == 0 && times.avg == 0 && times.max == 0);
  }

  picojson::value value;
  const std::string json = pingValue(times).serialize();
  FUZZ_CHECK(picojson::parse(value, json).empty());
  FUZZ_CHECK(value.is<picojson::object>() && value.get<picojson::object>().size() == 4);

  // A host that passes the check reaches the shell as one plain word that is
  // no option: no blank, quote, separator or substitution can be in it.
  if (isSafeHost(output)) {
    FUZZ_CHECK(!output.empty() && output[0] != '-');
    FUZZ_CHECK(output.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789.-_:") == std::string::npos);
  }
  return 0;
}
