// exporter_target_fuzz.cpp -- what a /probe request may point the exporter
// at, the --probe.allow blocks and the listen address.
//
// An accepted target has a host that is an address literal or a valid host
// name (never a scheme, user info, path, query, blank or control character),
// a port from 1 to 65535, and reads the same again from its own rendering; a
// refused one has a one-line reason of bounded length. A CIDR block that is
// accepted allows its own address.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "net/Target.h"
#include "web/Request.h"
#include "fuzz_check.h"

namespace {

void CheckReason(const std::string& err) {
  FUZZ_CHECK(!err.empty() && err.size() < 400);
  FUZZ_CHECK(err.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  tavrin::Target target;
  std::string err;
  if (tavrin::ParseTarget(text, &target, &err)) {
    FUZZ_CHECK(!target.host.empty() && target.port >= 1);
    for (unsigned char c : target.host) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    FUZZ_CHECK(target.host.find_first_of("/@?#[]") == std::string::npos);
    tavrin::Address address;
    FUZZ_CHECK(target.literal == tavrin::ParseAddress(target.host, &address));
    // HOST:PORT rendered from what was read reads back to the same target.
    std::string again = target.host.find(':') != std::string::npos ? "[" + target.host + "]"
                                                                    : target.host;
    again += ":" + std::to_string(target.port);
    tavrin::Target reread;
    std::string reread_err;
    FUZZ_CHECK(tavrin::ParseTarget(again, &reread, &reread_err));
    FUZZ_CHECK(reread.host == target.host && reread.port == target.port &&
               reread.literal == target.literal);
    if (target.literal) {
      FUZZ_CHECK(tavrin::ParseAddress(target.address.ToString(), &address));
      FUZZ_CHECK(address.family == target.address.family);
      for (int i = 0; i < 16; ++i) FUZZ_CHECK(address.bytes[i] == target.address.bytes[i]);
    }
  } else {
    CheckReason(err);
  }

  tavrin::AllowList allow;
  err.clear();
  if (allow.Add(text, &err)) {
    tavrin::Address own;
    FUZZ_CHECK(tavrin::ParseAddress(text.substr(0, text.find('/')), &own));
    FUZZ_CHECK(allow.Allows(own));
  } else {
    CheckReason(err);
  }

  std::string host;
  int port = -1;
  err.clear();
  if (tavrin::ParseListenAddress(text, &host, &port, &err)) {
    FUZZ_CHECK(port >= 0 && port <= 65535);
    tavrin::Address address;
    FUZZ_CHECK(host.empty() || tavrin::ParseAddress(host, &address));
  } else {
    FUZZ_CHECK(!err.empty());
  }
  return 0;
}
