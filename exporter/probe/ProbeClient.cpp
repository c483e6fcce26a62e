// ProbeClient.cpp -- the probes' client connections, their deadlines and
// their ends.

#include "probe/ProbeClient.h"

#include <cstdio>
#include <cstring>

#include "Loop.h"
#include "net/MonitorConnection.h"
#include "web/Admission.h"

namespace tavrin {

// The session's clock starts here, so its duration covers resolving as well as connecting. The
// timer keeps a back pointer so that Deadline can find its probe from the library's pointer to the
// sul.
Probe::Probe(ProbeTable* table, uint64_t id, const Target& target, double timeout)
    : id(id), target(target), session(Now()), table_(table), timeout_(timeout) {
  timer_.probe = this;
}

// These run again here because a probe can be freed by Clear, or by the table's destructor,
// without End having run; otherwise the timer or the resolver could call into freed memory.
Probe::~Probe() {
  lws_sul_cancel(&timer_.sul);
  g_loop->resolver.Cancel(ticket_);
}

void Probe::Begin() {
  // The deadline is armed before resolving starts, so one time-out bounds the whole probe. For
  // example, 2.5 s is scheduled as 2,500,000 µs.
  lws_sul_schedule(g_loop->context, 0, &timer_.sul, Deadline,
                   static_cast<lws_usec_t>(timeout_ * LWS_US_PER_SEC));
  // A literal address skips the resolver; state_ is still kResolving until Connect sets it.
  if (target.literal) {
    Connect(target.address);
  } else {
    session.Log(Now(), "resolving " + target.host);
    ticket_ = g_loop->resolver.Ask(this, target.host);
  }
}

void Probe::Resolved(const Resolver::Result& r) {
  // The ticket is cleared first, since the question is answered. A result that comes after the
  // probe has ended is dropped, because state_ is no longer kResolving.
  ticket_ = 0;
  if (state_ != kResolving) return;
  if (!r.ok) {
    Finish("cannot resolve " + target.host + ": " + r.error);
    return;
  }
  session.Log(Now(), "resolved " + target.host + " to " + r.address.ToString());
  Connect(r.address);
}

void Probe::Connect(const Address& address) {
  // The check is made on the address actually reached, so a name cannot lead past --probe.allow. A
  // refused probe is counted apart from successes and failures in Ended.
  std::string why = AllowListRefusal(address);
  if (!why.empty()) {
    refused = true;
    refusal = why;
    Finish(refusal);
    return;
  }
  // The state is set before Attach because Attach may end the probe from inside the call, and
  // Deadline's wording depends on it.
  state_ = kConnecting;
  MonitorConnectInfo c(target, address, "tavrin-probe");
  session.Log(Now(), "connecting to " + c.ip + " port " + std::to_string(target.port));
  // The connection may fail inside the call, ending the probe.
  if (!Attach(&c.info)) Finish("the connection could not be started");
}

void Probe::Finish(const std::string& why) {
  session.Fail(Now(), why);
  End();
}

// Ends the probe: lets go of its connection and its question, stops its
// timer, counts it, and has its asker told on the loop's next turn.
void Probe::End() {
  // End can be reached from Receive, Finish, Deadline, Gone and Cancel. This guard makes the
  // counting in Ended and the deferred Tell happen once per probe.
  if (state_ == kDone) return;
  state_ = kDone;
  lws_sul_cancel(&timer_.sul);
  g_loop->resolver.Cancel(ticket_);
  ticket_ = 0;
  Orphan();
  table_->Ended(this);
}

void Probe::Deadline(lws_sorted_usec_list_t* sul) {
  // This cast is valid only while sul is Timer's first member.
  Probe* p = reinterpret_cast<Timer*>(sul)->probe;
  // kDone cannot reach here, because End cancels the timer; kOpen is the remaining case.
  const char* where = p->state_ == kResolving ? "while resolving the host name"
                      : p->state_ == kConnecting
                          ? (p->connected_ ? "after connecting, before the handshake was answered"
                                           : "before the connection was made")
                          : "after the handshake, before a complete document";
  char line[160];
  snprintf(line, sizeof line, "time-out of %.3f s reached %s", p->timeout_, where);
  p->Finish(line);
}

void Probe::Gone(enum lws_callback_reasons reason, const std::string& why) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      // handshake_ tells a failure of an open websocket apart from one before or during the
      // handshake.
      Finish(std::string(handshake_ ? "connection error: " : "connect or handshake failed: ") +
             (why.empty() ? "\"(no reason given)\"" : why));
      return;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
      Finish("the appliance closed the connection before a complete document");
      return;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
      // The library gave up on the handshake (its own time-out, for one).
      Finish("the connection closed before the handshake was answered");
      return;
    default:
      Finish("the connection ended");
      return;
  }
}

int Probe::Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
      if (!connected_) session.Log(Now(), "connected, sending the websocket handshake");
      connected_ = true;
      return 0;
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      // The answer's header fields are still there (not at ESTABLISHED).
      std::string answered;
      // Returning -1 makes the library drop the connection. Finish runs first, so this reason is
      // recorded before the close reaches Gone, where End returns at once.
      if (AnswersMonitoring(wsi, &answered)) return 0;
      Finish("handshake answered with subprotocol " + answered + ", not \"monitoring\"");
      return -1;
    }
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
      // A redirect is never followed (see RedirectLocation): the probe ends here.
      Finish("handshake answered with a redirect (status " +
             std::to_string(lws_http_client_http_response(wsi)) + ") to " +
             RedirectLocation(in, 200) + ", not followed");
      return -1;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      handshake_ = true;
      state_ = kOpen;
      session.Log(Now(), "websocket handshake done, subprotocol monitoring");
      // The command is written only from the WRITEABLE callback that this requests.
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      static const char kCommand[] = "statscache";
      // The LWS_PRE bytes of headroom are for the library's frame header. sizeof kCommand counts
      // the NUL, so 10 bytes are sent.
      unsigned char buf[LWS_PRE + sizeof kCommand];
      memcpy(buf + LWS_PRE, kCommand, sizeof kCommand - 1);
      if (lws_write(wsi, buf + LWS_PRE, sizeof kCommand - 1, LWS_WRITE_TEXT) < 0) {
        Finish("cannot send statscache");
        return -1;
      }
      session.Log(Now(), "sent statscache");
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE:
      // Never -1 here (see ConnectionOwner.cpp): a probe that is over lets
      // go of the connection, which closes from its next writeable callback.
      if (session.Receive(Now(), static_cast<const char*>(in), len, lws_is_final_fragment(wsi),
                          lws_frame_is_binary(wsi)))
        End();
      return 0;
    default:
      return 0;
  }
}

uint64_t ProbeTable::Start(const Target& target, const std::string& text, double timeout,
                           std::function<void(const Probe&)> on_end) {
  // Ids start at 1 and rise, so an id is never reused.
  uint64_t id = next_id_++;
  auto owned = std::make_unique<Probe>(this, id, target, timeout);
  Probe* p = owned.get();
  p->on_end_ = std::move(on_end);
  char line[200];
  snprintf(line, sizeof line, "probing %s with a time-out of %.3f s",
           Printable(text.data(), text.size(), 100).c_str(), timeout);
  p->session.Log(Now(), line);
  // The probe is stored and counted before Begin because Begin can end it at once: Ended
  // decrements in_flight, and Tell looks the probe up by id.
  probes_[id] = std::move(owned);
  g_loop->metrics.in_flight.Increment();
  p->Begin();
  return id;
}

// An unknown id is ignored. Clearing on_end_ also silences a probe that has ended and still waits
// for Tell.
void ProbeTable::Cancel(uint64_t id, const std::string& why) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  Probe* p = it->second.get();
  p->on_end_ = nullptr;
  p->Finish(why);
}

void ProbeTable::Ended(Probe* p) {
  OwnMetrics& m = g_loop->metrics;
  m.in_flight.Decrement();
  // Refused probes are kept out of success, failure and the duration histogram.
  if (p->refused) {
    m.refused.Increment();
  } else {
    (p->session.success() ? m.success : m.failure).Increment();
    m.duration.Observe(p->session.duration());
  }
  uint64_t id = p->id;
  // Only the id is captured, so a probe dropped meanwhile by Clear is simply not found.
  Later([this, id] { Tell(id); });
}

void ProbeTable::Tell(uint64_t id) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  // The entry leaves the map before the callback, so on_end may start or cancel probes; the probe
  // itself is freed only after on_end has read it.
  std::unique_ptr<Probe> p = std::move(it->second);
  probes_.erase(it);
  if (p->on_end_) p->on_end_(*p);
  p.reset();
  // After a burst of probes, once the last one has ended.
  if (probes_.empty()) TrimHeap();
}

}  // namespace tavrin
