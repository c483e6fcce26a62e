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
#include <memory>
#include <unordered_map>

namespace tavrin {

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

// The browser's side ("monitoring"); the appliance's side is a
// ConnectionOwner's (protocol "tavrin-relay").
int CallbackRelay(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len);

class Relay;

// The relays open now, by id (RelayLink::id).
class RelayTable {
 public:
  RelayTable();
  ~RelayTable();
  RelayTable(const RelayTable&) = delete;
  RelayTable& operator=(const RelayTable&) = delete;

  size_t size() const { return relays_.size(); }
  Relay* Find(uint64_t id) const;
  Relay* Add(struct lws* browser);
  void Remove(uint64_t id);
  // Every relay is dropped: the appliances' connections are let go, the
  // browsers' close with the context (at shutdown).
  void Clear();

 private:
  std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays_;
  uint64_t next_id_ = 1;
};

}  // namespace tavrin

#endif
