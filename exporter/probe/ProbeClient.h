// ProbeClient.h -- the probes' websocket client connections to appliances.
//
// A probe resolves its target (off the loop when it is a name), checks the
// address against --probe.allow, connects with the subprotocol "monitoring",
// sends "statscache" and waits for a complete statistics document or its
// deadline. Whoever started it (a /probe request) is told once, from the
// loop, when it is over.

#ifndef TAVRIN_EXPORTER_PROBE_CLIENT_H
#define TAVRIN_EXPORTER_PROBE_CLIENT_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "probe/Probe.h"
#include "net/Target.h"

namespace tavrin {

// The deadline timer of a probe; the sul must be the first member, so that
// the library's pointer to it is a pointer to this.
struct ProbeTimer {
  lws_sorted_usec_list_t sul;
  uint64_t id;
};

struct Probe {
  explicit Probe(double start) : session(start) {}
  uint64_t id = 0;
  Target target;
  ProbeSession session;
  ProbeTimer timer{};
  double timeout = 15;
  enum State { kResolving, kConnecting, kOpen, kDone } state = kResolving;
  struct lws* client = nullptr;  // the websocket connection to the appliance
  bool connected = false;        // the TCP connection is made, the handshake sent
  bool handshake = false;
  bool refused = false;          // the address is not allowed by --probe.allow
  std::string refusal;
  std::function<void(const Probe&)> on_end;
};

// Starts a probe of target with a time-out in seconds; text is the target as
// the asker wrote it, for the debug lines. on_end is called once, from the
// loop, when the probe is over (maybe before StartProbe returns); the probe
// is freed after the loop's pass. Returns the probe's id.
uint64_t StartProbe(const Target& target, const std::string& text, double timeout,
                    std::function<void(const Probe&)> on_end);

// The asker went away: the probe ends as failed with why, and on_end is not
// called.
void CancelProbe(uint64_t id, const std::string& why);

// Takes the resolver's answers and connects the probes that waited for them.
void TakeResolved();

// Frees the probes that ended; between two passes of the loop.
void ReapProbes();

// At shutdown: every probe is dropped without an answer.
void DropProbes();

// The library's callback of the probes' connections, and what the first
// protocol's callback hands over for them.
int CallbackProbe(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len);
bool IsProbeConnection(struct lws* wsi);
void ProbeConnectionGone(struct lws* wsi, const char* why);

}  // namespace tavrin

#endif
