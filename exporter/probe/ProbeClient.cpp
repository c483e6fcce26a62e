// ProbeClient.cpp -- the probes' client connections, their deadlines and
// their ends.

#include "probe/ProbeClient.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "web/Admission.h"
#include "Loop.h"
#include "net/MonitorConnection.h"
#include "net/HttpClient.h"
#include "web/Relay.h"

namespace tavrin {

namespace {

std::unordered_map<uint64_t, std::unique_ptr<Probe>> g_probes;
std::vector<std::unique_ptr<Probe>> g_ended;  // freed between loop passes
uint64_t g_next_id = 1;

Probe* FindProbe(uint64_t id) {
  auto it = g_probes.find(id);
  return it == g_probes.end() ? nullptr : it->second.get();
}

Probe* ProbeOf(struct lws* wsi) {
  void* data = lws_get_opaque_user_data(wsi);
  if (!data) return nullptr;
  return FindProbe(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
}

// Ends a probe: detaches its websocket connection (which then closes from its
// own next callback, or is killed when its handshake is not done yet), stops
// its timer, counts it and tells its asker.
void EndProbe(Probe* p, bool in_client_callback) {
  if (p->state == Probe::kDone) return;
  p->state = Probe::kDone;
  lws_sul_cancel(&p->timer.sul);
  if (p->client) {
    lws_set_opaque_user_data(p->client, nullptr);
    if (!in_client_callback) {
      if (p->handshake) {
        // An open websocket closes from its own next callback, which finds
        // no probe and returns -1. Killing it from outside while the library
        // still holds received data for it corrupts the library's heap
        // (libwebsockets 4.1.6, seen with a flood of texts at the deadline).
        lws_callback_on_writable(p->client);
      } else {
        lws_set_timeout(p->client, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
      }
    }
    p->client = nullptr;
  }
  OwnMetrics& m = g_loop->metrics;
  m.in_flight.Decrement();
  if (p->refused) {
    m.refused.Increment();
  } else {
    (p->session.success() ? m.success : m.failure).Increment();
    m.duration.Observe(p->session.duration());
  }
  auto it = g_probes.find(p->id);
  std::unique_ptr<Probe> owned = std::move(it->second);
  g_probes.erase(it);
  if (owned->on_end) owned->on_end(*owned);
  g_ended.push_back(std::move(owned));
}

void Deadline(lws_sorted_usec_list_t* sul) {
  Probe* p = FindProbe(reinterpret_cast<ProbeTimer*>(sul)->id);
  if (!p) return;
  const char* where = p->state == Probe::kResolving ? "while resolving the host name"
                      : p->state == Probe::kConnecting
                          ? (p->connected ? "after connecting, before the handshake was answered"
                                          : "before the connection was made")
                          : "after the handshake, before a complete document";
  char line[160];
  snprintf(line, sizeof line, "time-out of %.3f s reached %s", p->timeout, where);
  p->session.Fail(Now(), line);
  EndProbe(p, false);
}

void Connect(Probe* p, const Address& address) {
  std::string ip = address.ToString();
  std::string refusal = AllowListRefusal(address);
  if (!refusal.empty()) {
    p->refused = true;
    p->refusal = refusal;
    p->session.Fail(Now(), p->refusal);
    EndProbe(p, false);
    return;
  }
  p->state = Probe::kConnecting;
  p->session.Log(Now(), "connecting to " + ip + " port " + std::to_string(p->target.port));
  uint64_t id = p->id;
  struct lws* wsi = ConnectMonitor(p->target, address, "tavrin-probe", id);
  // The connection may have failed inside the call, ending the probe.
  p = FindProbe(id);
  if (!p) {
    if (wsi) {
      lws_set_opaque_user_data(wsi, nullptr);
      lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
    return;
  }
  if (!wsi) {
    p->session.Fail(Now(), "the connection could not be started");
    EndProbe(p, false);
    return;
  }
  p->client = wsi;
}

}  // namespace

uint64_t StartProbe(const Target& target, const std::string& text, double timeout,
                    std::function<void(const Probe&)> on_end) {
  auto owned = std::make_unique<Probe>(Now());
  Probe* p = owned.get();
  p->id = g_next_id++;
  p->target = target;
  p->timeout = timeout;
  p->on_end = std::move(on_end);
  char line[200];
  snprintf(line, sizeof line, "probing %s with a time-out of %.3f s",
           Printable(text.data(), text.size(), 100).c_str(), timeout);
  p->session.Log(Now(), line);
  uint64_t id = p->id;
  g_probes[id] = std::move(owned);
  g_loop->metrics.in_flight.Increment();
  p->timer.id = id;
  lws_sul_schedule(g_loop->context, 0, &p->timer.sul, Deadline,
                   static_cast<lws_usec_t>(timeout * LWS_US_PER_SEC));
  if (target.literal) {
    Connect(p, target.address);
  } else {
    p->session.Log(Now(), "resolving " + target.host);
    g_loop->resolver.Ask(id, target.host);
  }
  return id;
}

void CancelProbe(uint64_t id, const std::string& why) {
  Probe* p = FindProbe(id);
  if (!p) return;
  p->on_end = nullptr;
  p->session.Fail(Now(), why);
  EndProbe(p, false);
}

void TakeResolved() {
  for (const Resolver::Result& r : g_loop->resolver.Take()) {
    if (r.id & kRelayIdBit) {
      RelayResolved(r);
      continue;
    }
    if (r.id & kHttpClientIdBit) {
      HttpClient::Resolved(r);
      continue;
    }
    Probe* p = FindProbe(r.id);
    if (!p || p->state != Probe::kResolving) continue;
    if (!r.ok) {
      p->session.Fail(Now(), "cannot resolve " + p->target.host + ": " + r.error);
      EndProbe(p, false);
      continue;
    }
    p->session.Log(Now(), "resolved " + p->target.host + " to " + r.address.ToString());
    Connect(p, r.address);
  }
}

void ReapProbes() {
  if (g_ended.empty()) return;
  g_ended.clear();
  // After a burst of probes, once the last one has ended.
  if (g_probes.empty()) TrimHeap();
}

void DropProbes() {
  // The connections are detached first, so that the closing callbacks find
  // nothing to do.
  for (auto& entry : g_probes) {
    Probe* p = entry.second.get();
    lws_sul_cancel(&p->timer.sul);
    if (p->client) lws_set_opaque_user_data(p->client, nullptr);
  }
  g_probes.clear();
  g_ended.clear();
}

bool IsProbeConnection(struct lws* wsi) { return lws_get_opaque_user_data(wsi) != nullptr; }

// A probe's connection is going away: the probe must forget it, since the
// library frees it after this callback.
void ProbeConnectionGone(struct lws* wsi, const char* why) {
  Probe* p = ProbeOf(wsi);
  lws_set_opaque_user_data(wsi, nullptr);
  if (!p) return;
  p->client = nullptr;
  p->session.Fail(Now(), why);
  EndProbe(p, true);
}

int CallbackProbe(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len) {
  (void)user;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      Probe* p = ProbeOf(wsi);
      if (!p) return 0;
      std::string why =
          in ? Printable(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), 200), 200)
             : std::string("\"(no reason given)\"");
      p->session.Fail(Now(), std::string(p->handshake ? "connection error: "
                                                      : "connect or handshake failed: ") +
                                 why);
      lws_set_opaque_user_data(wsi, nullptr);
      p->client = nullptr;
      EndProbe(p, true);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      if (!p->connected) p->session.Log(Now(), "connected, sending the websocket handshake");
      p->connected = true;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      // The answer's header fields are still there (not at ESTABLISHED).
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      std::string answered;
      if (!AnswersMonitoring(wsi, &answered)) {
        p->session.Fail(Now(), "handshake answered with subprotocol " + answered +
                                   ", not \"monitoring\"");
        EndProbe(p, true);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT: {
      // A redirect is never followed (see RedirectLocation): the probe ends here.
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      p->session.Fail(Now(), "handshake answered with a redirect (status " +
                                 std::to_string(lws_http_client_http_response(wsi)) + ") to " +
                                 RedirectLocation(in, 200) + ", not followed");
      EndProbe(p, true);
      return -1;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      p->handshake = true;
      p->state = Probe::kOpen;
      p->session.Log(Now(), "websocket handshake done, subprotocol monitoring");
      lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      Probe* p = ProbeOf(wsi);
      if (!p || p->state == Probe::kDone) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
      }
      static const char kCommand[] = "statscache";
      unsigned char buf[LWS_PRE + sizeof kCommand];
      memcpy(buf + LWS_PRE, kCommand, sizeof kCommand - 1);
      if (lws_write(wsi, buf + LWS_PRE, sizeof kCommand - 1, LWS_WRITE_TEXT) < 0) {
        p->session.Fail(Now(), "cannot send statscache");
        EndProbe(p, true);
        return -1;
      }
      p->session.Log(Now(), "sent statscache");
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      // Returning -1 here while the library still holds more of the same
      // read makes libwebsockets 4.1.6 write the rest into freed memory:
      // the connection is closed from its next writeable callback instead.
      Probe* p = ProbeOf(wsi);
      if (p && p->session.Receive(Now(), static_cast<const char*>(in), len,
                                  lws_is_final_fragment(wsi), lws_frame_is_binary(wsi))) {
        EndProbe(p, true);
        p = nullptr;
      }
      if (!p) {
        lws_set_opaque_user_data(wsi, nullptr);
        lws_callback_on_writable(wsi);
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
      ProbeConnectionGone(wsi, "the appliance closed the connection before a complete document");
      return 0;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
      // The library gave up on the handshake (its own time-out, for one).
      ProbeConnectionGone(wsi, "the connection closed before the handshake was answered");
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      ProbeConnectionGone(wsi, "the connection ended");
      return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
      // Nobody may open a websocket on the exporter's port.
      return -1;
    default:
      return 0;
  }
}

}  // namespace tavrin
