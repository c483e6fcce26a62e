// Request.cpp -- what a request asks for, read from its bytes alone: the
// /probe query, the dashboard's paths, the listen address.

#include "web/Request.h"

#include <sys/socket.h>

#include "probe/Probe.h"

namespace tavrin {

// Decodes in one pass: '+' becomes a blank, '%' followed by two hex digits becomes one byte, and
// anything else is copied as it is. For example "a%2Cb+c" gives "a,b c", while "%4" at the end or
// "%zz" stays as written.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Returns -1 for a character that is not a hex digit, so a malformed escape falls through to the
  // literal branch and its '%' is kept.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // The high digit counts sixteen: "%41" gives 4*16+1 = 65.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits; the loop's own increment passes the second one.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Names and values are decoded only after the split on '&' and '=', so "%26" and "%3D" inside a
// value never split it. *params is written only when the whole query parses.
bool ParseQuery(const std::string& query, QueryParams* params, std::string* err) {
  QueryParams out;
  size_t start = 0;
  // The '<=' lets the last part, after the final '&', be read. An empty query makes one empty
  // part, skips it and yields no parameters.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    start = end + 1;
    // Skips the empty parts of "a=1&&b=2" or of a trailing '&'.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Splits at the first '=', so "a=b=c" gives a the value "b=c".
    std::string name = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    // Compares decoded names, so "tar%67et" counts as a second "target" and is refused.
    if (QueryParam(out, name)) {
      // The name came from the request: quoted when it is not a plain word.
      bool plain = !name.empty() && name.size() <= 40 &&
                   name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_.-") == std::string::npos;
      *err = (plain ? name : Printable(name.data(), name.size(), 40)) +
             " parameter given more than once";
      return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  *params = std::move(out);
  return true;
}

// Returns the first match by a linear scan. The pointer is valid only while params lives
// unchanged.
const std::string* QueryParam(const QueryParams& params, const std::string& name) {
  for (const auto& p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

bool ParseTargetParam(const QueryParams& params, std::string* text, Target* target,
                      std::string* err) {
  // Only a missing parameter is caught here; "target=" passes an empty text on to ParseTarget.
  const std::string* value = QueryParam(params, "target");
  if (!value) {
    *err = "target parameter is missing";
    return false;
  }
  *text = *value;
  return ParseTarget(*text, target, err);
}

// debug accepts "true" or "1", and "false", "0" or an empty value; a bare "debug" with no '=' is
// empty and means false. *request is written only on success.
bool ParseProbeQuery(const QueryParams& params, ProbeRequest* request, std::string* err) {
  ProbeRequest r;
  if (!ParseTargetParam(params, &r.target_text, &r.target, err)) return false;
  if (const std::string* debug = QueryParam(params, "debug")) {
    if (*debug == "true" || *debug == "1") {
      r.debug = true;
    } else if (!(*debug == "false" || *debug == "0" || debug->empty())) {
      *err = "debug parameter must be true or false";
      return false;
    }
  }
  *request = r;
  return true;
}

bool ParseProbeQuery(const std::string& query, ProbeRequest* request, std::string* err) {
  QueryParams params;
  return ParseQuery(query, &params, err) && ParseProbeQuery(params, request, err);
}

// Matches the path exactly, with no query and no folding of case: "/Index.html" or "/fleet/" give
// false.
bool DashboardFile(const std::string& path, std::string* file, std::string* content_type) {
  static const struct {
    const char* path;
    const char* file;
    const char* type;
  } kFiles[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
      {"/cards.js", "cards.js", "text/javascript; charset=utf-8"},
      // The desk (Desk.h): its pages, their scripts and styles.
      {"/fleet", "fleet.html", "text/html; charset=utf-8"},
      {"/appliance", "appliance.html", "text/html; charset=utf-8"},
      {"/desk.js", "desk.js", "text/javascript; charset=utf-8"},
      {"/fleet.js", "fleet.js", "text/javascript; charset=utf-8"},
      {"/appliance.js", "appliance.js", "text/javascript; charset=utf-8"},
      {"/desk.css", "desk.css", "text/css; charset=utf-8"},
      {"/uplot/uPlot.iife.min.js", "uplot/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/uplot/uPlot.min.css", "uplot/uPlot.min.css", "text/css; charset=utf-8"},
  };
  for (const auto& f : kFiles) {
    if (path == f.path) {
      *file = f.file;
      *content_type = f.type;
      return true;
    }
  }
  return false;
}

// Takes the last ':', so the colons of an IPv6 host stay in it: "[::1]:9781" gives the host
// "[::1]" and the port "9781".
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* err) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *err = "--web.listen-address must be [HOST]:PORT: " + text;
    return false;
  }
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  // The brackets are removed only when both are present.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // The limit of five digits keeps std::stoi from throwing before the 65535 test; "0" passes.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    *err = "--web.listen-address has a bad port: " + text;
    return false;
  }
  Address a;
  // An empty host is not parsed and means every address.
  if (!h.empty() && !ParseAddress(h, &a)) {
    *err = "--web.listen-address host must be an IP address: " + text;
    return false;
  }
  // The library's listening socket is IPv6 (dual stack), and libwebsockets
  // 4.1 reads a plain IPv4 address into the wrong field of its IPv6 socket
  // address, leaving it "::": 127.0.0.1 would listen on every address. Its
  // IPv4-mapped form is an IPv6 address and binds as asked.
  if (a.family == AF_INET) h = "::ffff:" + h;
  *host = h;
  *port = std::stoi(p);
  return true;
}

}  // namespace tavrin
