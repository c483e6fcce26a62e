// MonitorConnection.h -- a websocket client connection to an appliance's
// monitor, as the probes and the dashboard's relay open it.

#ifndef TAVRIN_EXPORTER_MONITOR_CONNECTION_H
#define TAVRIN_EXPORTER_MONITOR_CONNECTION_H

#include <cstdint>

#include "Target.h"

struct lws;

namespace tavrin {

// Connects to target's port at address (the target's own, or the one its
// name resolved to) with the subprotocol "monitoring", bound to the local
// protocol local_protocol, with id as the connection's opaque user data.
// The library may call back, and end the connection, before this returns;
// null when it could not even start.
struct lws* ConnectMonitor(const Target& target, const Address& address,
                           const char* local_protocol, uint64_t id);

}  // namespace tavrin

#endif
