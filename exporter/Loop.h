// Loop.h -- the exporter's one event loop and everything that lives on it.
//
// The loop owns every stateful part: the resolver, the probes, the relays,
// the pusher and the desk. They are made once the library's context exists
// and torn down, in one place (Loop::TearDown), before it goes: each lets go
// of its connections and timers, and nobody waiting is told.
// Everything here is touched from the loop's thread only, except where a
// member says otherwise.

#ifndef TAVRIN_EXPORTER_LOOP_H
#define TAVRIN_EXPORTER_LOOP_H

#include <libwebsockets.h>

#include <atomic>
#include <functional>
#include <memory>

#include "Deferred.h"
#include "OwnMetrics.h"
#include "Server.h"
#include "net/Resolver.h"
#include "web/WebAccess.h"

namespace tavrin {

class Desk;
class ProbeTable;
class Pusher;
class RelayTable;

struct Loop {
  Loop();
  ~Loop();  // TearDown()

  // Drops the parts in the order they lean on each other: the pusher and
  // the desk (their probes and requests), the relays, the probes, the work
  // left for the next turn, the web configuration's watch, the resolver's
  // threads. Before the context goes; the tables of relays and probes stay,
  // empty, for the connections the context closes as it goes.
  void TearDown();

  Options options;
  struct lws_context* context = nullptr;
  struct lws_vhost* client_vhost = nullptr;  // the HTTP clients' connections, made on demand
  Resolver resolver;
  OwnMetrics metrics;
  WebAccess access;  // --web.config.file: TLS and users
  std::atomic<bool> stop{false};  // set by the signal handler

  std::unique_ptr<ProbeTable> probes;  // never null
  std::unique_ptr<RelayTable> relays;  // never null
  std::unique_ptr<Pusher> pusher;  // push mode only
  std::unique_ptr<Desk> desk;      // with --web.query-url only

  Deferred later;
  lws_sorted_usec_list_t later_timer{};
};

// The running loop; null before Serve() and after it returns.
extern Loop* g_loop;

// Runs work on the loop's next turn (see Deferred.h).
void Later(std::function<void()> work);

// Seconds on the monotonic clock.
double Now();

// Hands the freed heap back to the system (at most once a second), so that
// the resident size falls back to what an idle exporter needs after a burst
// of probes or a request.
void TrimHeap();

}  // namespace tavrin

#endif
