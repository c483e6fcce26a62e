// Web.h -- the exporter's HTTP side and its event loop.
//
// One libwebsockets context serves HTTP on the listen address and makes the
// probes' websocket client connections, all on one thread: an answer to
// /probe is written when its probe ends, so a slow or silent appliance holds
// only its own request. Host names are resolved by a few resolver threads,
// which hand their answers back to the loop.
//
// The request parsing below is pure and takes bytes, for the tests and the
// fuzz targets.

#ifndef TAVRIN_EXPORTER_WEB_H
#define TAVRIN_EXPORTER_WEB_H

#include <string>

#include "Target.h"

namespace tavrin {

extern const char kVersion[];

struct ProbeRequest {
  std::string target_text;  // the target parameter, decoded
  Target target;
  bool debug = false;
};

// Parses the query string of a /probe request ("target=HOST:PORT&debug=true",
// percent-encoded, '+' for a blank). Unknown parameters are ignored. On
// failure returns false with a one-line reason in *err (the 400 answer).
bool ParseProbeQuery(const std::string& query, ProbeRequest* request, std::string* err);

// Decodes %XX and '+' of one query-string component.
std::string PercentDecode(const std::string& text);

// The dashboard file that serves path ("/" is index.html), with its content
// type; false for every other path.
bool DashboardFile(const std::string& path, std::string* file, std::string* content_type);

// Splits a listen address (":9781", "127.0.0.1:9781", "[::1]:9781") into the
// interface address (empty for all) and the port.
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* err);

struct Options {
  std::string listen_address = ":9781";
  double probe_timeout = 30;  // seconds, upper bound of every probe
  AllowList allow;
  std::string dashboard_dir = "/usr/share/tavrin-exporter/dashboard";
};

// Serves until SIGINT or SIGTERM; returns the exit status.
int Serve(const Options& options);

}  // namespace tavrin

#endif
