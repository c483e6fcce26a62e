// MonitorConnection.h -- a websocket client connection to an appliance's
// monitor, as the probes and the dashboard's relay open it.

#ifndef TAVRIN_EXPORTER_MONITOR_CONNECTION_H
#define TAVRIN_EXPORTER_MONITOR_CONNECTION_H

#include <libwebsockets.h>

#include <cstddef>
#include <string>

#include "net/Target.h"

namespace tavrin {

// What ConnectionOwner::Attach is given to connect to target's port at
// address (the target's own, or the one its name resolved to) with the
// subprotocol "monitoring", bound to the local protocol local_protocol.
struct MonitorConnectInfo {
  MonitorConnectInfo(const Target& target, const Address& address, const char* local_protocol);
  MonitorConnectInfo(const MonitorConnectInfo&) = delete;
  MonitorConnectInfo& operator=(const MonitorConnectInfo&) = delete;

  struct lws_client_connect_info info;
  std::string ip, host;  // what info points into
};

// At LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: whether the appliance's
// answer names exactly the subprotocol "monitoring" (a NUL inside the value,
// "monitoring\0junk", ends a C string early but not the value). *answered
// is the value it named, printable, for a line saying why not.
bool AnswersMonitoring(struct lws* wsi, std::string* answered);

// At LWS_CALLBACK_CLIENT_HTTP_REDIRECT (in is the Location): the place the
// handshake was sent on to, printable and cut after max bytes. A monitor
// never redirects, and following one would reach an address --probe.allow
// never saw, so the connection ends there.
std::string RedirectLocation(const void* in, size_t max);

}  // namespace tavrin

#endif
