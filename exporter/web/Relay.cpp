// Relay.cpp -- the /ws relays: the browser's websocket, the appliance's
// websocket, the queues between them and how a relay ends.

#include "web/Relay.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "Loop.h"
#include "net/ConnectionOwner.h"
#include "net/MonitorConnection.h"
#include "net/Resolver.h"
#include "net/Target.h"
#include "probe/Probe.h"
#include "web/Admission.h"

namespace tavrin {

namespace {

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

}  // namespace

// One relay: the browser's connection (a server websocket, whose link names
// the relay), the appliance's (a client connection this relay owns), the
// queues between them and how it ended.
class Relay : public ConnectionOwner, public Resolver::Owner {
 public:
  explicit Relay(uint64_t id) : id(id) { timer_.relay = this; }
  ~Relay() override { LetGoOfAppliance(); }

  // The browser's handshake is done: the appliance is reached.
  void Start();
  // Ends the relay with code and reason for the browser. keep says whether
  // the texts already queued for the browser still go out first.
  void End(int code, const std::string& reason, bool keep);
  // Lets go of the appliance: its connection, the question for its name,
  // the time-out of its connection.
  void LetGoOfAppliance();
  // Texts wait for the appliance.
  void ApplianceWritable() {
    if (appliance_open && connection()) lws_callback_on_writable(connection());
  }

  const uint64_t id;
  Target target;
  std::string target_text;
  struct lws* browser = nullptr;
  bool appliance_open = false;  // its handshake is answered
  bool ended = false;
  int close_code = 0;  // for the browser, once ended
  std::string close_reason;
  Queue to_browser, to_appliance;
  std::string from_browser, from_appliance;  // texts being assembled

 private:
  void Connect(const Address& address);
  static void ConnectTimeout(lws_sorted_usec_list_t* sul);

  int Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) override;
  void Gone(enum lws_callback_reasons reason, const std::string& why) override;
  void Resolved(const Resolver::Result& result) override;

  struct {
    lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
    Relay* relay;
  } timer_{};
  uint64_t ticket_ = 0;  // the resolver's, while resolving
};

void Relay::LetGoOfAppliance() {
  lws_sul_cancel(&timer_.sul);
  g_loop->resolver.Cancel(ticket_);
  ticket_ = 0;
  Orphan();
}

void Relay::End(int code, const std::string& reason, bool keep) {
  if (ended) return;
  ended = true;
  LetGoOfAppliance();
  to_appliance.Clear();
  if (!keep) to_browser.Clear();
  close_code = code;
  // A close frame's reason holds at most 123 bytes.
  close_reason = reason.substr(0, 123);
  if (browser) {
    lws_callback_on_writable(browser);
    // A browser that does not read never becomes writeable: it is cut off.
    lws_set_timeout(browser, PENDING_TIMEOUT_USER_OK, 5);
  }
}

void Relay::ConnectTimeout(lws_sorted_usec_list_t* sul) {
  Relay* r = reinterpret_cast<decltype(timer_)*>(sul)->relay;
  if (r->ended || r->appliance_open) return;
  char reason[160];
  snprintf(reason, sizeof reason, "no answer from %s within %.0f s",
           Printable(r->target_text.data(), r->target_text.size(), 80).c_str(), kRelayConnectSeconds);
  r->End(4504, reason, false);
}

void Relay::Start() {
  lws_sul_schedule(g_loop->context, 0, &timer_.sul, ConnectTimeout,
                   static_cast<lws_usec_t>(kRelayConnectSeconds * LWS_US_PER_SEC));
  if (target.literal) {
    Connect(target.address);
  } else {
    ticket_ = g_loop->resolver.Ask(this, target.host);
  }
}

void Relay::Resolved(const Resolver::Result& result) {
  ticket_ = 0;
  if (ended || attached()) return;
  if (!result.ok) {
    End(4502, "cannot resolve " + target.host + ": " + result.error, false);
    return;
  }
  Connect(result.address);
}

void Relay::Connect(const Address& address) {
  std::string refusal = AllowListRefusal(address);
  if (!refusal.empty()) {
    End(4403, refusal, false);
    return;
  }
  MonitorConnectInfo c(target, address, "tavrin-relay");
  // The connection may fail inside the call, ending the relay.
  if (!Attach(&c.info)) End(4502, "cannot start a connection to " + c.ip, false);
}

// The appliance's connection went; the library frees it after this.
void Relay::Gone(enum lws_callback_reasons reason, const std::string& why) {
  if (appliance_open) {
    End(4503, "the appliance closed the connection", true);
    return;
  }
  std::string what = reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR
                         ? (why.empty() ? "no reason given" : why)
                     : reason == LWS_CALLBACK_WSI_DESTROY
                         ? "the connection ended"
                         : "the connection closed before the handshake was answered";
  End(4502, "cannot reach " + Printable(target_text.data(), target_text.size(), 60) + ": " + what,
      false);
}

int Relay::Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      std::string answered;
      if (AnswersMonitoring(wsi, &answered)) return 0;
      End(4502, "the appliance did not answer with the subprotocol monitoring", false);
      return -1;
    }
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
      // A redirect is never followed (see RedirectLocation): the relay ends
      // here, as a probe does.
      End(4502,
          "the appliance answered with a redirect to " + RedirectLocation(in, 40) +
              ", not followed",
          false);
      return -1;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      appliance_open = true;
      lws_sul_cancel(&timer_.sul);
      if (!to_appliance.texts.empty()) lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (to_appliance.texts.empty()) return 0;
      if (!to_appliance.WriteOne(wsi)) return -1;
      if (!to_appliance.texts.empty()) lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      // Never -1 here (see ConnectionOwner.cpp): a relay that must end lets
      // go of the connection, which closes from its next writeable callback.
      if (from_appliance.size() + len > kRelayMaxApplianceText) {
        End(4509, "a text from the appliance is larger than 256 KiB", false);
        return 0;
      }
      from_appliance.append(static_cast<const char*>(in), len);
      if (!lws_is_final_fragment(wsi)) return 0;
      bool binary = lws_frame_is_binary(wsi);
      std::string text;
      text.swap(from_appliance);
      if (!to_browser.Push(text, binary)) {
        End(4508, "the page does not read the appliance's texts fast enough", false);
        return 0;
      }
      if (browser) lws_callback_on_writable(browser);
      return 0;
    }
    default:
      return 0;
  }
}

RelayTable::RelayTable() = default;
RelayTable::~RelayTable() = default;

Relay* RelayTable::Find(uint64_t id) const {
  auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : it->second.get();
}

Relay* RelayTable::Add(struct lws* browser) {
  uint64_t id = next_id_++;
  auto owned = std::make_unique<Relay>(id);
  Relay* r = owned.get();
  r->browser = browser;
  relays_[id] = std::move(owned);
  g_loop->metrics.relays.Set(static_cast<double>(relays_.size()));
  return r;
}

void RelayTable::Clear() { relays_.clear(); }

void RelayTable::Remove(uint64_t id) {
  relays_.erase(id);
  g_loop->metrics.relays.Set(static_cast<double>(relays_.size()));
}

namespace {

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
  Relay* r = g_loop->relays->Add(wsi);
  link->id = r->id;
  // The query as every route reads it: an encoded CR, LF or NUL, a
  // parameter given twice, a missing or malformed target each end the relay
  // with 4400; --probe.allow is applied where it connects (4403).
  Admission query = AdmitQuery(wsi);
  if (!query.admitted()) {
    r->End(4400, query.reason, false);
    return;
  }
  std::string err;
  if (!ParseTargetParam(query.params, &r->target_text, &r->target, &err))
    r->End(4400, err, false);
}

}  // namespace

int ConfirmRelayUpgrade(struct lws* wsi) {
  Admission door = AdmitDoor(wsi);
  if (!door.admitted()) return WriteRefusal(wsi, door.status, door.reason, door.challenge) ? 1 : -1;
  if (g_loop->relays->size() >= static_cast<size_t>(g_loop->options.max_relays))
    return WriteRefusal(wsi, 503,
                        "already " + std::to_string(g_loop->relays->size()) +
                            " relays open (--web.max-relays)",
                        false)
               ? 1
               : -1;
  if (!OffersMonitoring(wsi))
    return WriteRefusal(wsi, 400, "/ws needs the websocket subprotocol \"monitoring\"", false) ? 1
                                                                                               : -1;
  return 0;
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
      if (g_loop->relays->size() >= static_cast<size_t>(g_loop->options.max_relays)) return -1;
      Begin(wsi, link);
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      Relay* r = link ? g_loop->relays->Find(link->id) : nullptr;
      if (!r) return -1;
      if (r->ended) {
        lws_callback_on_writable(wsi);
      } else {
        r->Start();
      }
      return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
      Relay* r = link ? g_loop->relays->Find(link->id) : nullptr;
      if (!r || r->ended) return 0;
      if (r->from_browser.size() + len > kRelayMaxPageText) {
        r->End(1009, "a text from the page is larger than 4096 bytes", false);
        return 0;
      }
      r->from_browser.append(static_cast<const char*>(in), len);
      if (!lws_is_final_fragment(wsi)) return 0;
      bool binary = lws_frame_is_binary(wsi);
      std::string text;
      text.swap(r->from_browser);
      if (!r->to_appliance.Push(text, binary)) {
        r->End(4508, "too many texts from the page wait for the appliance", false);
        return 0;
      }
      r->ApplianceWritable();
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      Relay* r = link ? g_loop->relays->Find(link->id) : nullptr;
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
      Relay* r = link ? g_loop->relays->Find(link->id) : nullptr;
      if (!r) return 0;
      r->browser = nullptr;
      g_loop->metrics.relays_ended.Add({{"code", std::to_string(r->ended ? r->close_code : 1000)}})
          .Increment();
      link->id = 0;
      // The relay lets go of the appliance as it goes.
      g_loop->relays->Remove(r->id);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace tavrin
