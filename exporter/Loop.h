// Loop.h -- what the exporter's parts share around the one event loop.
//
// Everything here is touched from the loop's thread only, except where a
// member says otherwise.

#ifndef TAVRIN_EXPORTER_LOOP_H
#define TAVRIN_EXPORTER_LOOP_H

#include <atomic>

#include "OwnMetrics.h"
#include "net/Resolver.h"
#include "Server.h"
#include "web/WebAccess.h"

struct lws_context;

namespace tavrin {

struct Loop {
  Options options;
  struct lws_context* context = nullptr;
  Resolver resolver;
  OwnMetrics metrics;
  WebAccess access;  // --web.config.file: TLS and users
  std::atomic<bool> stop{false};  // set by the signal handler
};

// The running loop; null before Serve() and after it returns.
extern Loop* g_loop;

// Seconds on the monotonic clock.
double Now();

// Hands the freed heap back to the system (at most once a second), so that
// the resident size falls back to what an idle exporter needs after a burst
// of probes or a request.
void TrimHeap();

}  // namespace tavrin

#endif
