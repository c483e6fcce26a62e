// ProbeClient.h -- the probes' websocket client connections to appliances.
//
// A probe resolves its target (off the loop when it is a name), checks the
// address against --probe.allow, connects with the subprotocol "monitoring",
// sends "statscache" and waits for a complete statistics document or its
// deadline. Whoever started it (a /probe request, the pusher, the desk) is
// told once, from the loop's next turn, never from inside the call that
// started or ended it.

#ifndef TAVRIN_EXPORTER_PROBE_CLIENT_H
#define TAVRIN_EXPORTER_PROBE_CLIENT_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/ConnectionOwner.h"
#include "net/Resolver.h"
#include "net/Target.h"
#include "probe/Probe.h"

namespace tavrin {

class ProbeTable;

// One probe: its connection's owner, its resolver question's owner, and
// what its asker reads when it is over.
class Probe : public ConnectionOwner, public Resolver::Owner {
 public:
  Probe(ProbeTable* table, uint64_t id, const Target& target, double timeout);
  ~Probe() override;

  const uint64_t id;
  const Target target;
  ProbeSession session;
  bool refused = false;  // the address is not allowed by --probe.allow
  std::string refusal;

 private:
  friend class ProbeTable;
  enum State { kResolving, kConnecting, kOpen, kDone };
  // The deadline's timer; the sul first, so that the library's pointer to
  // it is a pointer to this.
  struct Timer {
    lws_sorted_usec_list_t sul;
    Probe* probe;
  };

  void Begin();
  void Connect(const Address& address);
  // Fails the probe with why and ends it.
  void Finish(const std::string& why);
  void End();
  static void Deadline(lws_sorted_usec_list_t* sul);

  int Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) override;
  void Gone(enum lws_callback_reasons reason, const std::string& why) override;
  void Resolved(const Resolver::Result& result) override;

  ProbeTable* const table_;
  const double timeout_;
  State state_ = kResolving;
  Timer timer_{};
  uint64_t ticket_ = 0;     // the resolver's, while resolving
  bool connected_ = false;  // the TCP connection is made, the handshake sent
  bool handshake_ = false;
  std::function<void(const Probe&)> on_end_;  // null once told, or cancelled
};

// Every probe in flight, and those that ended until their askers are told.
class ProbeTable {
 public:
  ProbeTable() = default;
  ~ProbeTable() { Clear(); }
  ProbeTable(const ProbeTable&) = delete;
  ProbeTable& operator=(const ProbeTable&) = delete;

  // Starts a probe of target with a time-out in seconds; text is the target
  // as the asker wrote it, for the debug lines. on_end is called once, from
  // the loop's next turn after the probe ends; the probe is freed after it.
  // Returns the probe's id.
  uint64_t Start(const Target& target, const std::string& text, double timeout,
                 std::function<void(const Probe&)> on_end);
  // The asker went away: a probe in flight ends as failed with why, and
  // on_end is not called, even for a probe that has ended already.
  void Cancel(uint64_t id, const std::string& why);
  // Every probe is dropped, nobody is told (at shutdown).
  void Clear() { probes_.clear(); }

 private:
  friend class Probe;
  void Ended(Probe* probe);
  void Tell(uint64_t id);

  std::unordered_map<uint64_t, std::unique_ptr<Probe>> probes_;
  uint64_t next_id_ = 1;
};

}  // namespace tavrin

#endif
