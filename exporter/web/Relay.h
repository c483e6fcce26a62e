// Relay.h -- the dashboard's connection through the exporter.
//
// GET /ws?target=HOST[:PORT] with the subprotocol "monitoring" upgrades to a
// websocket; the exporter opens its own websocket to that appliance's
// monitor under the same rules as /probe (the target's form, --probe.allow,
// the web configuration's users) and relays texts both ways. Everything it
// holds is bounded: --web.max-relays relays at once (one more gets 503), a
// few texts queued in each direction (a browser that does not read, or an
// appliance that floods, ends the relay), and the size of one message.
// Binary messages pass as they are (the page counts and ignores them).
//
// The page learns why a relay ended from the close code and its reason:
//   4400 the target is not HOST[:PORT]      4403 --probe.allow refuses it
//   4502 the appliance cannot be reached    4503 the appliance closed
//   4504 the appliance did not answer       4508 a queue overflowed
//   4509 a text from the appliance is too large; 1009 one from the page

#ifndef TAVRIN_EXPORTER_RELAY_H
#define TAVRIN_EXPORTER_RELAY_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

#include "net/Resolver.h"

namespace tavrin {

// Relay ids are told apart from probe ids by this bit (the resolver and the
// connections' opaque data carry both).
constexpr uint64_t kRelayIdBit = uint64_t(1) << 62;

// Bounds of one relay.
constexpr size_t kRelayMaxApplianceText = 256 * 1024;  // as a probe's message
constexpr size_t kRelayMaxPageText = 4096;             // commands are words
constexpr size_t kRelayQueueTexts = 32;                // each direction
constexpr size_t kRelayQueueBytes = 1024 * 1024;
constexpr double kRelayConnectSeconds = 10;

// Per browser connection.
struct RelayLink {
  uint64_t id;
};

// From the first protocol's LWS_CALLBACK_HTTP_CONFIRM_UPGRADE of a request
// for /ws: checks the password, the number of relays and the subprotocol,
// and answers 401, 503 or 400 itself. Returns what the callback returns.
int ConfirmRelayUpgrade(struct lws* wsi);

// The browser's side ("monitoring") and the appliance's side.
int CallbackRelay(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len);
int CallbackRelayClient(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                        size_t len);

// A resolver answer for a relay (its id has kRelayIdBit).
void RelayResolved(const Resolver::Result& result);

// The first protocol hands over the end of an appliance connection that
// failed before its handshake was answered.
bool IsRelayConnection(struct lws* wsi);
void RelayConnectionGone(struct lws* wsi);

// At shutdown.
void DropRelays();

// Relays open now.
size_t RelayCount();

}  // namespace tavrin

#endif
