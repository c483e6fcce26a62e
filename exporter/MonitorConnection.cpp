// MonitorConnection.cpp -- the client connection to a monitor's port.

#include "MonitorConnection.h"

#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "Loop.h"

namespace tavrin {

struct lws* ConnectMonitor(const Target& target, const Address& address,
                           const char* local_protocol, uint64_t id) {
  // The connection goes to the resolved address, while Host and Origin carry the target's own
  // name. A literal IPv6 target "::1" on port 7081 becomes "[::1]:7081".
  std::string ip = address.ToString();
  std::string host =
      target.literal && address.family == AF_INET6 ? "[" + target.host + "]" : target.host;
  host += ":" + std::to_string(target.port);
  struct lws_client_connect_info info;
  // Zeroing leaves every field this function does not set at the library's zero default.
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
  // The id travels as a pointer-sized integer in the user data and points at no memory.
  info.opaque_user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  return lws_client_connect_via_info(&info);
}

}  // namespace tavrin
