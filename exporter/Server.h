// Server.h -- tavrin-exporter's one event loop.
//
// One libwebsockets context serves HTTP on the listen address and makes the
// probes' websocket client connections, all on one thread: an answer to
// /probe is written when its probe ends, so a slow or silent appliance holds
// only its own request. The parts around the loop each have a file: the
// routes and answers (web/Routes), the probes' client connections
// (probe/ProbeClient), the name resolver (net/Resolver) and the exporter's
// own series (OwnMetrics); the loop owns them (Loop.h).

#ifndef TAVRIN_EXPORTER_SERVER_H
#define TAVRIN_EXPORTER_SERVER_H

#include <string>

#include "desk/HttpStoreReader.h"
#include "push/Pusher.h"
#include "net/Target.h"

namespace tavrin {

extern const char kVersion[];

struct Options {
  std::string listen_address = ":9781";
  double probe_timeout = 30;  // seconds, upper bound of every probe
  AllowList allow;
  std::string dashboard_dir = "/usr/share/tavrin-exporter/dashboard";
  std::string web_config_file;  // empty: plain HTTP, no users
  int max_relays = 64;          // dashboard connections through /ws at once
  PushOptions push;  // push mode when push.url is set
  StoreOptions store;  // the desk when store.url is set
};

// Serves until SIGINT or SIGTERM; returns the exit status.
int Serve(const Options& options);

}  // namespace tavrin

#endif
