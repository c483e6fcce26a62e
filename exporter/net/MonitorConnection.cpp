// MonitorConnection.cpp -- the client connection to a monitor's port.

#include "net/MonitorConnection.h"

#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "Loop.h"
#include "probe/Probe.h"

namespace tavrin {

// info is zeroed in the body after ip and host are built, and it points into those two strings,
// which is why the type cannot be copied.
MonitorConnectInfo::MonitorConnectInfo(const Target& target, const Address& address,
                                       const char* local_protocol)
    : ip(address.ToString()),
      host(target.literal && address.family == AF_INET6 ? "[" + target.host + "]" : target.host) {
  host += ":" + std::to_string(target.port);
  memset(&info, 0, sizeof info);
  info.context = g_loop->context;
  info.address = ip.c_str();
  info.port = target.port;
  info.path = "/";
  info.host = host.c_str();
  info.origin = host.c_str();
  info.protocol = "monitoring";
  info.local_protocol_name = local_protocol;
  info.ietf_version_or_minus_one = -1;
}

bool AnswersMonitoring(struct lws* wsi, std::string* answered) {
  static const char kProtocol[] = "monitoring";
  char protocol[64] = "";
  // The length lws_hdr_copy returns is compared in full, so a value with bytes after a NUL fails
  // even though it reads as "monitoring" as a C string.
  int n = lws_hdr_copy(wsi, protocol, sizeof protocol, WSI_TOKEN_PROTOCOL);
  if (n == static_cast<int>(sizeof kProtocol - 1) &&
      memcmp(protocol, kProtocol, sizeof kProtocol - 1) == 0)
    return true;
  *answered = Printable(protocol, n > 0 ? static_cast<size_t>(n) : 0, 60);
  return false;
}

std::string RedirectLocation(const void* in, size_t max) {
  const char* location = static_cast<const char*>(in);
  // strnlen stops at 300 bytes, so even an unterminated Location is never read beyond that; a null
  // in gives an empty string.
  return Printable(location ? location : "", location ? strnlen(location, 300) : 0, max);
}

}  // namespace tavrin
