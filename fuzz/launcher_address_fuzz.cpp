// launcher_address_fuzz.cpp -- the launcher's reading of ifconfig's "inet"
// line and the players' identifiers made from it.
//
// The address is one word of the line (never a blank in it), empty when no
// word "inet" is followed by another; an address that passes the IPv4 check
// gives a two-digit suffix and identifiers "00:00:00:11:DD:NN" for players
// 1 to 20; any other text gives no suffix or two characters, never more.

#include <stddef.h>
#include <stdint.h>

#include <cctype>
#include <string>

#include "fuzz_check.h"

// What launcher.cpp offers (built with LAUNCHER_UNIT_TEST, without its main).
std::string addressFromInetLine(const std::string& line);
bool isDottedIPv4(const std::string& text);
std::string addressSuffix(const std::string& address);
std::string playerIdentifier(const std::string& suffix, int player);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);

  const std::string address = addressFromInetLine(line);
  FUZZ_CHECK(address.size() <= line.size());
  FUZZ_CHECK(line.find(address) != std::string::npos);
  for (char c : address) FUZZ_CHECK(!isspace(static_cast<unsigned char>(c)));
  if (line.find("inet") == std::string::npos) FUZZ_CHECK(address.empty());

  const std::string suffix = addressSuffix(address);
  FUZZ_CHECK(suffix.empty() || suffix.size() == 2);
  FUZZ_CHECK(suffix.find('.') == std::string::npos);
  if (isDottedIPv4(address)) {
    FUZZ_CHECK(suffix.size() == 2 && isdigit(static_cast<unsigned char>(suffix[0])) &&
               isdigit(static_cast<unsigned char>(suffix[1])));
    for (int player = 1; player <= 20; ++player) {
      const std::string identifier = playerIdentifier(suffix, player);
      FUZZ_CHECK(identifier.size() == 17);
      FUZZ_CHECK(identifier.compare(0, 12, "00:00:00:11:") == 0);
      FUZZ_CHECK(identifier.compare(12, 2, suffix) == 0 && identifier[14] == ':');
      FUZZ_CHECK(std::stoi(identifier.substr(15)) == player);
    }
  }
  // The check takes what inet_pton takes: four dotted decimal parts.
  if (isDottedIPv4(line)) FUZZ_CHECK(line.find_first_not_of("0123456789.") == std::string::npos);
  return 0;
}
