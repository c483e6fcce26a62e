// Relay.cpp -- the /ws relays: the browser's websocket, the appliance's
// websocket, the queues between them and how a relay ends.

#include "web/Relay.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "web/Admission.h"
#include "Loop.h"
#include "net/MonitorConnection.h"
#include "probe/Probe.h"
#include "net/Target.h"

namespace tavrin {

namespace {

struct RelayTimer {
  lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
  uint64_t id;
};

// A message waiting to be written, with LWS_PRE bytes of room in front.
struct Text {
  std::string bytes;
  bool binary = false;
  size_t size() const { return bytes.size() - LWS_PRE; }
};

struct Queue {
  std::deque<Text> texts;
  size_t bytes = 0;
  bool Push(const std::string& text, bool binary) {
    if (texts.size() >= kRelayQueueTexts || bytes + text.size() > kRelayQueueBytes) return false;
    Text t;
    t.bytes.reserve(LWS_PRE + text.size());
    t.bytes.assign(LWS_PRE, '\0');
    t.bytes += text;
    t.binary = binary;
    bytes += text.size();
    texts.push_back(std::move(t));
    return true;
  }
  // Writes the first text; false when the connection failed.
  bool WriteOne(struct lws* wsi) {
    Text& t = texts.front();
    int n = lws_write(wsi, reinterpret_cast<unsigned char*>(&t.bytes[LWS_PRE]), t.size(),
                      t.binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
    bytes -= t.size();
    texts.pop_front();
    return n >= 0;
  }
  void Clear() {
    texts.clear();
    bytes = 0;
  }
};

struct Relay {
  uint64_t id = 0;
  Target target;
  std::string target_text;
  struct lws* browser = nullptr;
  struct lws* appliance = nullptr;
  bool appliance_open = false;  // its handshake is answered
  bool ended = false;
  int close_code = 0;  // for the browser, once ended
  std::string close_reason;
  Queue to_browser, to_appliance;
  std::string from_browser, from_appliance;  // texts being assembled
  RelayTimer timer{};
};

std::unordered_map<uint64_t, std::unique_ptr<Relay>> g_relays;
uint64_t g_next_relay = 1;

Relay* FindRelay(uint64_t id) {
  auto it = g_relays.find(id);
  return it == g_relays.end() ? nullptr : it->second.get();
}

Relay* RelayOfAppliance(struct lws* wsi) {
  uint64_t id = reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi));
  if (!(id & kRelayIdBit)) return nullptr;
  return FindRelay(id);
}

// Lets go of the appliance's connection: an open websocket closes from its
// own next writeable callback (killing it from outside while the library
// holds received data for it corrupts the library's heap, as for probes),
// one still connecting is killed.
void DetachAppliance(Relay* r) {
  lws_sul_cancel(&r->timer.sul);
  if (!r->appliance) return;
  lws_set_opaque_user_data(r->appliance, nullptr);
  if (r->appliance_open) {
    lws_callback_on_writable(r->appliance);
  } else {
    lws_set_timeout(r->appliance, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }
  r->appliance = nullptr;
}

// Ends the relay with code and reason for the browser. keep says whether the
// texts already queued for the browser still go out first.
void EndRelay(Relay* r, int code, const std::string& reason, bool keep) {
  if (r->ended) return;
  r->ended = true;
  DetachAppliance(r);
  r->to_appliance.Clear();
  if (!keep) r->to_browser.Clear();
  r->close_code = code;
  // A close frame's reason holds at most 123 bytes.
  r->close_reason = reason.substr(0, 123);
  if (r->browser) {
    lws_callback_on_writable(r->browser);
    // A browser that does not read never becomes writeable: it is cut off.
    lws_set_timeout(r->browser, PENDING_TIMEOUT_USER_OK, 5);
  }
}

void ConnectTimeout(lws_sorted_usec_list_t* sul) {
  Relay* r = FindRelay(reinterpret_cast<RelayTimer*>(sul)->id);
  if (!r || r->ended || r->appliance_open) return;
  char reason[160];
  snprintf(reason, sizeof reason, "no answer from %s within %.0f s",
           Printable(r->target_text.data(), r->target_text.size(), 80).c_str(), kRelayConnectSeconds);
  EndRelay(r, 4504, reason, false);
}

void Connect(Relay* r, const Address& address) {
  std::string ip = address.ToString();
  std::string refusal = AllowListRefusal(address);
  if (!refusal.empty()) {
    EndRelay(r, 4403, refusal, false);
    return;
  }
  uint64_t id = r->id;
  struct lws* wsi = ConnectMonitor(r->target, address, "tavrin-relay", id);
  r = FindRelay(id);
  if (!r || r->ended) {
    if (wsi) {
      lws_set_opaque_user_data(wsi, nullptr);
      lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
    return;
  }
  if (!wsi) {
    EndRelay(r, 4502, "cannot start a connection to " + ip, false);
    return;
  }
  r->appliance = wsi;
}

void Start(Relay* r) {
  r->timer.id = r->id;
  lws_sul_schedule(g_loop->context, 0, &r->timer.sul, ConnectTimeout,
                   static_cast<lws_usec_t>(kRelayConnectSeconds * LWS_US_PER_SEC));
  if (r->target.literal) {
    Connect(r, r->target.address);
  } else {
    g_loop->resolver.Ask(r->id, r->target.host);
  }
}

// The appliance's connection is going away; the library frees it after this.
void ApplianceGone(struct lws* wsi, const char* why) {
  Relay* r = RelayOfAppliance(wsi);
  lws_set_opaque_user_data(wsi, nullptr);
  if (!r) return;
  r->appliance = nullptr;
  if (r->appliance_open) {
    EndRelay(r, 4503, "the appliance closed the connection", true);
  } else {
    EndRelay(r, 4502,
             "cannot reach " + Printable(r->target_text.data(), r->target_text.size(), 60) + ": " + why,
             false);
  }
}

// Answers an upgrade request that is refused. Written whole by hand: the
// library's status line would say HTTP/1.0 here, which websocket clients
// take for a broken answer rather than for the status.
bool WriteRefusal(struct lws* wsi, unsigned int status, const std::string& text, bool challenge) {
  const char* name = status == 401   ? "Unauthorized"
                     : status == 429 ? "Too Many Requests"
                     : status == 431 ? "Request Header Fields Too Large"
                     : status == 503 ? "Service Unavailable"
                                     : "Bad Request";
  std::string body = text + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + name +
                       "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
                       std::to_string(body.size()) + "\r\nconnection: close\r\n";
  if (challenge) answer += "www-authenticate: Basic realm=\"tavrin-exporter\", charset=\"UTF-8\"\r\n";
  answer += "\r\n" + body;
  answer.insert(0, LWS_PRE, '\0');
  return lws_write(wsi, reinterpret_cast<unsigned char*>(&answer[LWS_PRE]), answer.size() - LWS_PRE,
                   LWS_WRITE_HTTP_HEADERS) >= 0;
}

// Whether the client offered exactly the subprotocol "monitoring" among its
// comma-separated list.
bool OffersMonitoring(struct lws* wsi) {
  char list[256];
  int n = lws_hdr_copy(wsi, list, sizeof list, WSI_TOKEN_PROTOCOL);
  if (n <= 0) return false;
  std::string s(list, static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    size_t a = s.find_first_not_of(" \t", pos);
    size_t b = s.find_last_not_of(" \t", comma - 1);
    if (a != std::string::npos && a < comma && b != std::string::npos && b >= a &&
        s.compare(a, b + 1 - a, "monitoring") == 0)
      return true;
    pos = comma + 1;
  }
  return false;
}

// Creates the relay of a browser connection whose handshake is accepted.
void Begin(struct lws* wsi, RelayLink* link) {
  auto owned = std::make_unique<Relay>();
  Relay* r = owned.get();
  r->id = kRelayIdBit | g_next_relay++;
  r->browser = wsi;
  link->id = r->id;
  g_relays[r->id] = std::move(owned);
  g_loop->metrics.relays.Set(static_cast<double>(g_relays.size()));
  // The query as every route reads it: an encoded CR, LF or NUL, a
  // parameter given twice, a missing or malformed target each end the relay
  // with 4400; --probe.allow is applied where it connects (4403).
  Admission query = AdmitQuery(wsi);
  if (!query.admitted()) {
    EndRelay(r, 4400, query.reason, false);
    return;
  }
  std::string err;
  if (!ParseTargetParam(query.params, &r->target_text, &r->target, &err))
    EndRelay(r, 4400, err, false);
}

}  // namespace

size_t RelayCount() { return g_relays.size(); }

int ConfirmRelayUpgrade(struct lws* wsi) {
  Admission door = AdmitDoor(wsi);
  if (!door.admitted()) return WriteRefusal(wsi, door.status, door.reason, door.challenge) ? 1 : -1;
  if (g_relays.size() >= static_cast<size_t>(g_loop->options.max_relays))
    return WriteRefusal(wsi, 503,
                        "already " + std::to_string(g_relays.size()) +
                            " relays open (--web.max-relays)",
                        false)
               ? 1
               : -1;
  if (!OffersMonitoring(wsi))
    return WriteRefusal(wsi, 400, "/ws needs the websocket subprotocol \"monitoring\"", false) ? 1
                                                                                               : -1;
  return 0;
}

void RelayResolved(const Resolver::Result& result) {
  Relay* r = FindRelay(result.id);
  if (!r || r->ended || r->appliance) return;
  if (!result.ok) {
    EndRelay(r, 4502, "cannot resolve " + r->target.host + ": " + result.error, false);
    return;
  }
  Connect(r, result.address);
}

bool IsRelayConnection(struct lws* wsi) {
  return reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi)) & kRelayIdBit;
}

void RelayConnectionGone(struct lws* wsi) { ApplianceGone(wsi, "the connection ended"); }

void DropRelays() {
  for (auto& entry : g_relays) {
    Relay* r = entry.second.get();
    lws_sul_cancel(&r->timer.sul);
    if (r->appliance) lws_set_opaque_user_data(r->appliance, nullptr);
  }
  g_relays.clear();
}

int CallbackRelay(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len) {
  RelayLink* link = static_cast<RelayLink*>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      // Only /ws relays; every other websocket on the exporter is refused.
      char uri[16];
      int n = lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI);
      if (n != 3 || memcmp(uri, "/ws", 3) != 0) return -1;
      if (g_relays.size() >= static_cast<size_t>(g_loop->options.max_relays)) return -1;
      Begin(wsi, link);
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      Relay* r = link ? FindRelay(link->id) : nullptr;
      if (!r) return -1;
      if (r->ended) {
        lws_callback_on_writable(wsi);
      } else {
        Start(r);
      }
      return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
      Relay* r = link ? FindRelay(link->id) : nullptr;
      if (!r || r->ended) return 0;
      if (r->from_browser.size() + len > kRelayMaxPageText) {
        EndRelay(r, 1009, "a text from the page is larger than 4096 bytes", false);
        return 0;
      }
      r->from_browser.append(static_cast<const char*>(in), len);
      if (!lws_is_final_fragment(wsi)) return 0;
      bool binary = lws_frame_is_binary(wsi);
      std::string text;
      text.swap(r->from_browser);
      if (!r->to_appliance.Push(text, binary)) {
        EndRelay(r, 4508, "too many texts from the page wait for the appliance", false);
        return 0;
      }
      if (r->appliance_open) lws_callback_on_writable(r->appliance);
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      Relay* r = link ? FindRelay(link->id) : nullptr;
      if (!r) return -1;
      if (!r->to_browser.texts.empty()) {
        if (!r->to_browser.WriteOne(wsi)) return -1;
        if (!r->to_browser.texts.empty() || r->ended) lws_callback_on_writable(wsi);
        return 0;
      }
      if (r->ended) {
        lws_close_reason(wsi, static_cast<enum lws_close_status>(r->close_code),
                         reinterpret_cast<unsigned char*>(&r->close_reason[0]),
                         r->close_reason.size());
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      Relay* r = link ? FindRelay(link->id) : nullptr;
      if (!r) return 0;
      r->browser = nullptr;
      g_loop->metrics.relays_ended.Add({{"code", std::to_string(r->ended ? r->close_code : 1000)}})
          .Increment();
      r->ended = true;
      DetachAppliance(r);
      g_relays.erase(r->id);
      g_loop->metrics.relays.Set(static_cast<double>(g_relays.size()));
      link->id = 0;
      return 0;
    }
    default:
      return 0;
  }
}

int CallbackRelayClient(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                        size_t len) {
  (void)user;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      std::string why = in ? Printable(static_cast<const char*>(in),
                                       strnlen(static_cast<const char*>(in), 200), 200)
                           : std::string("no reason given");
      ApplianceGone(wsi, why.c_str());
      return 0;
    }
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      Relay* r = RelayOfAppliance(wsi);
      if (!r) return -1;
      std::string answered;
      if (!AnswersMonitoring(wsi, &answered)) {
        lws_set_opaque_user_data(wsi, nullptr);
        r->appliance = nullptr;
        EndRelay(r, 4502, "the appliance did not answer with the subprotocol monitoring", false);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT: {
      // A redirect is never followed (see RedirectLocation): the relay ends
      // here, as a probe does.
      Relay* r = RelayOfAppliance(wsi);
      if (!r) return -1;
      lws_set_opaque_user_data(wsi, nullptr);
      r->appliance = nullptr;
      EndRelay(r, 4502,
               "the appliance answered with a redirect to " + RedirectLocation(in, 40) +
                   ", not followed",
               false);
      return -1;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      Relay* r = RelayOfAppliance(wsi);
      if (!r) return -1;
      r->appliance_open = true;
      lws_sul_cancel(&r->timer.sul);
      if (!r->to_appliance.texts.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      Relay* r = RelayOfAppliance(wsi);
      if (!r || r->ended) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
      }
      if (r->to_appliance.texts.empty()) return 0;
      if (!r->to_appliance.WriteOne(wsi)) return -1;
      if (!r->to_appliance.texts.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      // Never -1 here (see ProbeClient.cpp): a relay that must end lets go
      // of the connection, which closes from its next writeable callback.
      Relay* r = RelayOfAppliance(wsi);
      if (!r || r->ended) return 0;
      if (r->from_appliance.size() + len > kRelayMaxApplianceText) {
        EndRelay(r, 4509, "a text from the appliance is larger than 256 KiB", false);
        return 0;
      }
      r->from_appliance.append(static_cast<const char*>(in), len);
      if (!lws_is_final_fragment(wsi)) return 0;
      bool binary = lws_frame_is_binary(wsi);
      std::string text;
      text.swap(r->from_appliance);
      if (!r->to_browser.Push(text, binary)) {
        EndRelay(r, 4508, "the page does not read the appliance's texts fast enough", false);
        return 0;
      }
      if (r->browser) lws_callback_on_writable(r->browser);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
    case LWS_CALLBACK_WSI_DESTROY:
      ApplianceGone(wsi, "the connection closed before the handshake was answered");
      return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
      // The appliance side's name is no subprotocol anybody may ask for.
      return -1;
    default:
      return 0;
  }
}

}  // namespace tavrin
