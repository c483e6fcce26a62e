// Request.h -- what a request asks for, read from its bytes alone.
//
// Pure functions: they take bytes and never touch the network, so the unit
// tests and the fuzz targets call them directly.

#ifndef TAVRIN_EXPORTER_REQUEST_H
#define TAVRIN_EXPORTER_REQUEST_H

#include <string>
#include <utility>
#include <vector>

#include "net/Target.h"

namespace tavrin {

struct ProbeRequest {
  std::string target_text;  // the target parameter, decoded
  Target target;
  bool debug = false;
};

// A query string's parameters, decoded, in the order given.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The one parser of every route's query ("a=1&b=x%20y", percent-encoded, '+'
// for a blank; a name without '=' has an empty value). A parameter given
// twice is refused, whichever route reads it: two readers of one request
// must never take different values of it. On failure returns false with a
// one-line reason in *err (the 400 answer).
bool ParseQuery(const std::string& query, QueryParams* params, std::string* err);

// The value of name, or null when the query has no such parameter.
const std::string* QueryParam(const QueryParams& params, const std::string& name);

// The target parameter (/probe, /ws): its text and what it names.
bool ParseTargetParam(const QueryParams& params, std::string* text, Target* target,
                      std::string* err);

// What a /probe request asks for ("target=HOST:PORT&debug=true"). Unknown
// parameters are ignored. On failure returns false with a one-line reason in
// *err (the 400 answer).
bool ParseProbeQuery(const QueryParams& params, ProbeRequest* request, std::string* err);
bool ParseProbeQuery(const std::string& query, ProbeRequest* request, std::string* err);

// Decodes %XX and '+' of one query-string component.
std::string PercentDecode(const std::string& text);

// The dashboard file that serves path ("/" is index.html, "/fleet" and
// "/appliance" the desk's pages), with its content type; false for every
// other path.
bool DashboardFile(const std::string& path, std::string* file, std::string* content_type);

// Splits a listen address (":9781", "127.0.0.1:9781", "[::1]:9781") into the
// address libwebsockets binds (empty for all; an IPv4 address in its
// IPv4-mapped IPv6 form, "::ffff:127.0.0.1") and the port.
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* err);

}  // namespace tavrin

#endif
