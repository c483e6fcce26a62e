// launcher_timezone_fuzz.cpp -- the launcher's choice of the music server's
// language from the text of /etc/timezone.
//
// The language is always one of the table's or "EN", and one that is not
// "EN" comes from a zone that the text names; a text naming no European zone
// of the table gives "EN". The language goes into a sed command line, so it
// must never carry anything of the text itself.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "fuzz_check.h"

// What launcher.cpp offers (built with LAUNCHER_UNIT_TEST, without its main).
std::string languageForTimezone(const std::string& timezone);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string timezone(reinterpret_cast<const char*>(data), size);
  static const std::multimap<std::string, std::string> kZones = {
      {"DE", "Europe/Vienna"},    {"DE", "Europe/Berlin"},   {"DA", "Europe/Copenhagen"},
      {"ES", "Europe/Madrid"},    {"FR", "Europe/Paris"},    {"IT", "Europe/Rome"},
      {"NL", "Europe/Amsterdam"}, {"NO", "Europe/Stockholm"}, {"PL", "Europe/Warsaw"},
      {"PT", "Europe/Lisbon"},    {"FI", "Europe/Helsinki"}, {"CS", "Europe/Prague"},
      {"RU", "Europe/Moscow"},
  };

  const std::string language = languageForTimezone(timezone);
  if (language == "EN") {
    for (const auto& [code, zone] : kZones) FUZZ_CHECK(timezone.find(zone) == std::string::npos);
    return 0;
  }
  bool named = false;
  auto range = kZones.equal_range(language);
  FUZZ_CHECK(range.first != range.second);
  for (auto it = range.first; it != range.second; ++it) {
    named = named || timezone.find(it->second) != std::string::npos;
  }
  FUZZ_CHECK(named);
  return 0;
}
