// Web.cpp -- the HTTP side (/probe, /metrics, the dashboard), the probes'
// websocket client connections and the one event loop that runs them all.

#include "Web.h"

#include <libwebsockets.h>
#include <malloc.h>
#include <netdb.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Metrics.h"
#include "Probe.h"
#include "Process.h"

namespace tavrin {

#ifndef TAVRIN_EXPORTER_VERSION
#define TAVRIN_EXPORTER_VERSION "0.1.0"
#endif
const char kVersion[] = TAVRIN_EXPORTER_VERSION;

// --- pure request handling ---------------------------------------------------

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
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
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ParseProbeQuery(const std::string& query, ProbeRequest* request, std::string* err) {
  ProbeRequest r;
  bool have_target = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (name == "target") {
      if (have_target) {
        *err = "target parameter given more than once";
        return false;
      }
      have_target = true;
      r.target_text = value;
    } else if (name == "debug") {
      if (value == "true" || value == "1") {
        r.debug = true;
      } else if (value == "false" || value == "0" || value.empty()) {
        r.debug = false;
      } else {
        *err = "debug parameter must be true or false";
        return false;
      }
    }
  }
  if (!have_target) {
    *err = "target parameter is missing";
    return false;
  }
  if (!ParseTarget(r.target_text, &r.target, err)) return false;
  *request = r;
  return true;
}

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

bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* err) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *err = "--web.listen-address must be [HOST]:PORT: " + text;
    return false;
  }
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    *err = "--web.listen-address has a bad port: " + text;
    return false;
  }
  Address a;
  if (!h.empty() && !ParseAddress(h, &a)) {
    *err = "--web.listen-address host must be an IP address: " + text;
    return false;
  }
  *host = h;
  *port = std::stoi(p);
  return true;
}

// --- the server ------------------------------------------------------------

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kTextType[] = "text/plain; charset=utf-8";

// An HTTP answer waiting for its connection to become writeable.
struct Response {
  unsigned int status = 200;
  std::string content_type = kTextType;
  std::string body;
  bool head = false;
};

struct Probe;

// The deadline timer of a probe; the sul must be the first member, so that
// the library's pointer to it is a pointer to this.
struct ProbeTimer {
  lws_sorted_usec_list_t sul;
  uint64_t id;
};

struct Probe {
  explicit Probe(double start) : session(start) {}
  uint64_t id = 0;
  struct lws* http = nullptr;    // the request that asked for it
  struct lws* client = nullptr;  // the websocket connection to the appliance
  ProbeRequest request;
  ProbeSession session;
  ProbeTimer timer{};
  double timeout = 15;
  enum State { kResolving, kConnecting, kOpen, kDone } state = kResolving;
  bool connected = false;  // the TCP connection is made, the handshake sent
  bool handshake = false;
  unsigned int refused = 0;      // 403 when the address is not allowed
  std::string refusal;
  std::unique_ptr<Response> answer;
};

// Per HTTP connection: the probe it waits for, or the answer to write.
struct HttpSession {
  uint64_t probe;
  Response* response;
};

// Resolves host names off the loop; answers wake the loop.
class Resolver {
 public:
  struct Result {
    uint64_t id;
    bool ok;
    Address address;
    std::string error;
  };

  void Start(struct lws_context* context, int threads) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      context_ = context;
    }
    for (int i = 0; i < threads; i++) std::thread([this] { Run(); }).detach();
  }

  void Ask(uint64_t id, const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    asks_.push_back({id, host});
    wake_.notify_one();
  }

  // No more wake-ups: the context is about to go.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
  }

  std::vector<Result> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Result> out(results_.begin(), results_.end());
    results_.clear();
    return out;
  }

 private:
  void Run() {
    for (;;) {
      std::pair<uint64_t, std::string> ask;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !asks_.empty(); });
        ask = asks_.front();
        asks_.pop_front();
      }
      Result r{ask.first, false, Address(), ""};
      struct addrinfo hints {};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo* list = nullptr;
      int rc = getaddrinfo(ask.second.c_str(), nullptr, &hints, &list);
      if (rc != 0) {
        r.error = gai_strerror(rc);
      } else {
        for (struct addrinfo* a = list; a; a = a->ai_next) {
          if (a->ai_family == AF_INET) {
            r.address.family = AF_INET;
            memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            r.ok = true;
            break;
          }
          if (a->ai_family == AF_INET6) {
            r.address.family = AF_INET6;
            memcpy(r.address.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            r.ok = true;
            break;
          }
        }
        if (!r.ok) r.error = "no IPv4 or IPv6 address";
        freeaddrinfo(list);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(r);
      // Under the lock, so that Stop() is never followed by a wake-up of a
      // destroyed context.
      if (context_) lws_cancel_service(context_);
    }
  }

  struct lws_context* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, std::string>> asks_;
  std::deque<Result> results_;
};

// The exporter's own series, behind /metrics.
struct OwnMetrics {
  OwnMetrics()
      : probes(prometheus::BuildCounter()
                   .Name("tavrin_exporter_probes_total")
                   .Help("Probes ended, by outcome (success, failure, refused).")
                   .Register(registry)),
        success(probes.Add({{"outcome", "success"}})),
        failure(probes.Add({{"outcome", "failure"}})),
        refused(probes.Add({{"outcome", "refused"}})),
        duration(prometheus::BuildHistogram()
                     .Name("tavrin_exporter_probe_duration_seconds")
                     .Help("Duration of the probes that reached an appliance, success or not.")
                     .Register(registry)
                     .Add({}, prometheus::Histogram::BucketBoundaries{
                                  0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60})),
        in_flight(prometheus::BuildGauge()
                      .Name("tavrin_exporter_probes_in_flight")
                      .Help("Probes waiting for their appliance.")
                      .Register(registry)
                      .Add({})) {
    prometheus::BuildGauge()
        .Name("tavrin_exporter_build_info")
        .Help("The exporter's version; always 1.")
        .Register(registry)
        .Add({{"version", kVersion}})
        .Set(1);
  }
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& probes;
  prometheus::Counter& success;
  prometheus::Counter& failure;
  prometheus::Counter& refused;
  prometheus::Histogram& duration;
  prometheus::Gauge& in_flight;
};

struct Server {
  Options options;
  struct lws_context* context = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<Probe>> probes;
  uint64_t next_id = 1;
  Resolver resolver;
  OwnMetrics metrics;
  std::atomic<bool> stop{false};
};

Server* g_server = nullptr;

std::string LandingPage() {
  std::string v = kVersion;
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tavrin-exporter</title></head>\n"
         "<body><h1>tavrin-exporter " + v + "</h1>\n"
         "<p>Prometheus exporter for Tavrin Music Server appliances.</p>\n"
         "<ul><li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n"
         "<li><a href=\"/probe?target=192.0.2.10&amp;debug=true\">/probe?target=192.0.2.10&amp;debug=true</a>: "
         "probe one appliance (HOST[:PORT], port 7081 by default)</li></ul>\n"
         "</body></html>\n";
}

bool ReadFile(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *data = s.str();
  return true;
}

void Answer(struct lws* wsi, HttpSession* hs, std::unique_ptr<Response> response) {
  delete hs->response;
  hs->response = response.release();
  lws_callback_on_writable(wsi);
}

std::unique_ptr<Response> Text(unsigned int status, const std::string& body) {
  auto r = std::make_unique<Response>();
  r->status = status;
  r->body = body;
  return r;
}

void EndProbe(Probe* p, bool in_client_callback);

// Ends a probe: detaches its websocket connection (which then closes from its
// own next callback, or is killed when its handshake is not done yet), stops
// its timer, counts it and hands its answer to the HTTP side.
void EndProbe(Probe* p, bool in_client_callback) {
  if (p->state == Probe::kDone) return;
  p->state = Probe::kDone;
  lws_sul_cancel(&p->timer.sul);
  if (p->client) {
    lws_set_opaque_user_data(p->client, nullptr);
    if (!in_client_callback) {
      if (p->handshake) {
        // An open websocket closes from its own next callback, which finds
        // no probe and returns -1. Killing it from outside while the library
        // still holds received data for it corrupts the library's heap
        // (libwebsockets 4.1.6, seen with a flood of texts at the deadline).
        lws_callback_on_writable(p->client);
      } else {
        lws_set_timeout(p->client, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
      }
    }
    p->client = nullptr;
  }
  OwnMetrics& m = g_server->metrics;
  m.in_flight.Decrement();
  auto r = std::make_unique<Response>();
  if (p->refused) {
    m.refused.Increment();
    r->status = p->refused;
    r->body = p->refusal + "\n";
  } else {
    (p->session.success() ? m.success : m.failure).Increment();
    m.duration.Observe(p->session.duration());
    if (p->request.debug) {
      r->body = p->session.DebugText();
    } else {
      r->content_type = kMetricsType;
      r->body = p->session.Metrics();
    }
  }
  p->answer = std::move(r);
  if (p->http) lws_callback_on_writable(p->http);
}

void Deadline(lws_sorted_usec_list_t* sul) {
  uint64_t id = reinterpret_cast<ProbeTimer*>(sul)->id;
  auto it = g_server->probes.find(id);
  if (it == g_server->probes.end()) return;
  Probe* p = it->second.get();
  const char* where = p->state == Probe::kResolving    ? "while resolving the host name"
                      : p->state == Probe::kConnecting ? (p->connected ? "after connecting, before the handshake was answered"
                                                                       : "before the connection was made")
                                                       : "after the handshake, before a complete document";
  char line[160];
  snprintf(line, sizeof line, "time-out of %.3f s reached %s", p->timeout, where);
  p->session.Fail(Now(), line);
  EndProbe(p, false);
}

Probe* FindProbe(uint64_t id) {
  auto it = g_server->probes.find(id);
  return it == g_server->probes.end() ? nullptr : it->second.get();
}

void Connect(Probe* p, const Address& address) {
  std::string ip = address.ToString();
  if (!g_server->options.allow.Allows(address)) {
    p->refused = 403;
    p->refusal = "target address " + ip + " is not allowed by --probe.allow";
    p->session.Fail(Now(), p->refusal);
    EndProbe(p, false);
    return;
  }
  p->state = Probe::kConnecting;
  p->session.Log(Now(), "connecting to " + ip + " port " + std::to_string(p->request.target.port));
  std::string host = p->request.target.literal && address.family == AF_INET6
                         ? "[" + p->request.target.host + "]"
                         : p->request.target.host;
  host += ":" + std::to_string(p->request.target.port);
  struct lws_client_connect_info info;
  memset(&info, 0, sizeof info);
  info.context = g_server->context;
  info.address = ip.c_str();
  info.port = p->request.target.port;
  info.path = "/";
  info.host = host.c_str();
  info.origin = host.c_str();
  info.protocol = "monitoring";
  info.local_protocol_name = "tavrin-probe";
  info.ietf_version_or_minus_one = -1;
  info.opaque_user_data = reinterpret_cast<void*>(static_cast<uintptr_t>(p->id));
  uint64_t id = p->id;
  struct lws* wsi = lws_client_connect_via_info(&info);
  // The connection may have failed inside the call, ending the probe.
  p = FindProbe(id);
  if (!p) {
    if (wsi) lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    return;
  }
  if (!wsi) {
    p->session.Fail(Now(), "the connection could not be started");
    EndProbe(p, false);
    return;
  }
  if (p->state == Probe::kDone) {
    lws_set_opaque_user_data(wsi, nullptr);
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    return;
  }
  p->client = wsi;
}

void TakeResolved() {
  for (const Resolver::Result& r : g_server->resolver.Take()) {
    Probe* p = FindProbe(r.id);
    if (!p || p->state != Probe::kResolving) continue;
    if (!r.ok) {
      p->session.Fail(Now(), "cannot resolve " + p->request.target.host + ": " + r.error);
      EndProbe(p, false);
      continue;
    }
    p->session.Log(Now(), "resolved " + p->request.target.host + " to " + r.address.ToString());
    Connect(p, r.address);
  }
}

void StartProbe(struct lws* wsi, HttpSession* hs, const ProbeRequest& request) {
  auto owned = std::make_unique<Probe>(Now());
  Probe* p = owned.get();
  p->id = g_server->next_id++;
  p->http = wsi;
  p->request = request;
  std::string header;
  bool has_header = false;
  static const char kName[] = "x-prometheus-scrape-timeout-seconds:";
  int length = lws_hdr_custom_length(wsi, kName, sizeof kName - 1);
  if (length > 0 && length < 64) {
    char value[64];
    if (lws_hdr_custom_copy(wsi, value, sizeof value, kName, sizeof kName - 1) >= 0) {
      header = value;
      has_header = true;
    }
  }
  p->timeout = ProbeTimeout(has_header ? &header : nullptr, g_server->options.probe_timeout);
  char line[200];
  snprintf(line, sizeof line, "probing %s with a time-out of %.3f s",
           Printable(request.target_text.data(), request.target_text.size(), 100).c_str(),
           p->timeout);
  p->session.Log(Now(), line);
  hs->probe = p->id;
  g_server->probes[p->id] = std::move(owned);
  g_server->metrics.in_flight.Increment();
  // The answer may take longer than the library's HTTP time-out.
  lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
  p->timer.id = p->id;
  lws_sul_schedule(g_server->context, 0, &p->timer.sul, Deadline,
                   static_cast<lws_usec_t>(p->timeout * LWS_US_PER_SEC));
  if (request.target.literal) {
    Connect(p, request.target.address);
  } else {
    p->session.Log(Now(), "resolving " + request.target.host);
    g_server->resolver.Ask(p->id, request.target.host);
  }
}

// The query string as the client sent it, rebuilt from the library's decoded
// pieces (it splits the arguments at '&' and decodes them).
std::string Query(struct lws* wsi) {
  std::string query;
  char buf[1024];
  for (int i = 0;; i++) {
    int n = lws_hdr_copy_fragment(wsi, buf, sizeof buf, WSI_TOKEN_HTTP_URI_ARGS, i);
    if (n < 0) break;
    if (!query.empty()) query += '&';
    // Encode again what would change the meaning of the rebuilt query.
    std::string piece(buf, static_cast<size_t>(n));
    size_t eq = piece.find('=');
    for (size_t k = 0; k < piece.size(); k++) {
      unsigned char c = static_cast<unsigned char>(piece[k]);
      if (c == '%' || c == '&' || c == '+' || (c == '=' && k != eq) || c < 0x20 || c >= 0x7F) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        query += hex;
      } else {
        query += static_cast<char>(c);
      }
    }
  }
  return query;
}

std::string OwnMetricsText() {
  std::vector<prometheus::MetricFamily> families = g_server->metrics.registry.Collect();
  std::vector<prometheus::MetricFamily> process = ProcessMetrics();
  families.insert(families.end(), process.begin(), process.end());
  return Exposition(families);
}

int HandleHttp(struct lws* wsi, HttpSession* hs, const char* uri, size_t uri_length) {
  bool get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
  bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
  std::string path(uri, uri_length);
  if (!get && !head) {
    Answer(wsi, hs, Text(405, "only GET and HEAD are served\n"));
    return 0;
  }
  std::unique_ptr<Response> r;
  std::string file, type;
  if (path == "/probe") {
    ProbeRequest request;
    std::string err;
    // The library ends the arguments at an encoded CR, LF or NUL and drops
    // the rest of the request line, the HTTP version with it: what is left
    // would be a different target.
    bool cut = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP) == 0;
    if (cut) {
      r = Text(400, "request has an encoded CR, LF or NUL byte in its query\n");
    } else if (!ParseProbeQuery(Query(wsi), &request, &err)) {
      r = Text(400, err + "\n");
    } else if (request.target.literal && !g_server->options.allow.Allows(request.target.address)) {
      r = Text(403, "target address " + request.target.address.ToString() +
                        " is not allowed by --probe.allow\n");
      g_server->metrics.refused.Increment();
    } else {
      StartProbe(wsi, hs, request);
      return 0;
    }
  } else if (path == "/metrics") {
    r = Text(200, OwnMetricsText());
    r->content_type = kMetricsType;
  } else if (DashboardFile(path, &file, &type)) {
    r = std::make_unique<Response>();
    r->content_type = type;
    if (!ReadFile(g_server->options.dashboard_dir + "/" + file, &r->body)) {
      if (file == "index.html") {
        r->body = LandingPage();
      } else {
        r = Text(404, "not found\n");
      }
    }
  } else {
    r = Text(404, "not found\n");
  }
  r->head = head;
  Answer(wsi, hs, std::move(r));
  return 0;
}

int WriteResponse(struct lws* wsi, HttpSession* hs) {
  std::unique_ptr<Response> r(hs->response);
  hs->response = nullptr;
  std::vector<unsigned char> head(LWS_PRE + 512);
  unsigned char* start = head.data() + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = head.data() + head.size() - 1;
  if (lws_add_http_common_headers(wsi, r->status, r->content_type.c_str(), r->body.size(), &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return -1;
  if (!r->head && !r->body.empty()) {
    // The library needs LWS_PRE writable bytes in front of what it writes.
    r->body.insert(0, LWS_PRE, '\0');
    unsigned char* body = reinterpret_cast<unsigned char*>(&r->body[LWS_PRE]);
    if (lws_write(wsi, body, r->body.size() - LWS_PRE, LWS_WRITE_HTTP_FINAL) < 0) return -1;
  }
  if (lws_http_transaction_completed(wsi)) return -1;
  return 0;
}

void ClientGone(struct lws* wsi, const char* why);

// After a burst of probes, hand the freed heap back to the system once the
// last one has ended (at most once a second), so that the resident size
// falls back to what an idle exporter needs.
void TrimWhenIdle() {
  static double last = 0;
  if (!g_server->probes.empty()) return;
  double now = Now();
  if (now - last < 1) return;
  last = now;
  malloc_trim(0);
}

int CallbackHttp(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  HttpSession* hs = static_cast<HttpSession*>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      hs->probe = 0;
      return HandleHttp(wsi, hs, static_cast<const char*>(in), len);
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      if (hs->probe) {
        Probe* p = FindProbe(hs->probe);
        if (p && p->answer) {
          hs->response = p->answer.release();
          hs->response->head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
          g_server->probes.erase(hs->probe);
          hs->probe = 0;
          TrimWhenIdle();
        }
      }
      if (!hs->response) return 0;
      return WriteResponse(wsi, hs);
    }
    case LWS_CALLBACK_CLOSED_HTTP:
      if (hs) {
        if (hs->probe) {
          // The scraper went away: the probe ends with nobody to answer.
          Probe* p = FindProbe(hs->probe);
          if (p) {
            p->http = nullptr;
            p->session.Fail(Now(), "the HTTP client closed its connection");
            EndProbe(p, false);
            g_server->probes.erase(hs->probe);
          }
          hs->probe = 0;
        }
        delete hs->response;
        hs->response = nullptr;
      }
      return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      TakeResolved();
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      // The library hands the end of a probe's connection that failed
      // before its handshake was answered to the first protocol.
      if (lws_get_opaque_user_data(wsi)) ClientGone(wsi, "the connection ended");
      return lws_callback_http_dummy(wsi, reason, user, in, len);
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

Probe* ProbeOf(struct lws* wsi) {
  void* data = lws_get_opaque_user_data(wsi);
  if (!data) return nullptr;
  return FindProbe(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
}

// A probe's connection is going away: the probe must forget it, since the
// library frees it after this callback.
void ClientGone(struct lws* wsi, const char* why) {
  Probe* p = ProbeOf(wsi);
  lws_set_opaque_user_data(wsi, nullptr);
  if (!p) return;
  p->client = nullptr;
  p->session.Fail(Now(), why);
  EndProbe(p, true);
}

int CallbackProbe(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  (void)user;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      Probe* p = ProbeOf(wsi);
      if (!p) return 0;
      std::string why = in ? Printable(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), 200), 200)
                           : std::string("\"(no reason given)\"");
      p->session.Fail(Now(), std::string(p->handshake ? "connection error: " : "connect or handshake failed: ") + why);
      lws_set_opaque_user_data(wsi, nullptr);
      p->client = nullptr;
      EndProbe(p, true);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      if (!p->connected) p->session.Log(Now(), "connected, sending the websocket handshake");
      p->connected = true;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      // The answer's header fields are still there (not at ESTABLISHED).
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      char protocol[64] = "";
      int n = lws_hdr_copy(wsi, protocol, sizeof protocol, WSI_TOKEN_PROTOCOL);
      if (n <= 0 || strcmp(protocol, "monitoring") != 0) {
        p->session.Fail(Now(), "handshake answered with subprotocol " +
                                   Printable(protocol, n > 0 ? static_cast<size_t>(n) : 0, 60) +
                                   ", not \"monitoring\"");
        EndProbe(p, true);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      Probe* p = ProbeOf(wsi);
      if (!p) return -1;
      p->handshake = true;
      p->state = Probe::kOpen;
      p->session.Log(Now(), "websocket handshake done, subprotocol monitoring");
      lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      Probe* p = ProbeOf(wsi);
      if (!p || p->state == Probe::kDone) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
      }
      static const char kCommand[] = "statscache";
      unsigned char buf[LWS_PRE + sizeof kCommand];
      memcpy(buf + LWS_PRE, kCommand, sizeof kCommand - 1);
      if (lws_write(wsi, buf + LWS_PRE, sizeof kCommand - 1, LWS_WRITE_TEXT) < 0) {
        p->session.Fail(Now(), "cannot send statscache");
        EndProbe(p, true);
        return -1;
      }
      p->session.Log(Now(), "sent statscache");
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      // Returning -1 here while the library still holds more of the same
      // read makes libwebsockets 4.1.6 write the rest into freed memory:
      // the connection is closed from its next writeable callback instead.
      Probe* p = ProbeOf(wsi);
      if (p && p->session.Receive(Now(), static_cast<const char*>(in), len,
                                  lws_is_final_fragment(wsi), lws_frame_is_binary(wsi))) {
        EndProbe(p, true);
        p = nullptr;
      }
      if (!p) {
        lws_set_opaque_user_data(wsi, nullptr);
        lws_callback_on_writable(wsi);
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
      ClientGone(wsi, "the appliance closed the connection before a complete document");
      return 0;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
      // The library gave up on the handshake (its own time-out, for one).
      ClientGone(wsi, "the connection closed before the handshake was answered");
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      ClientGone(wsi, "the connection ended");
      return 0;
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
      // Nobody may open a websocket on the exporter's port.
      return -1;
    default:
      return 0;
  }
}

const struct lws_protocols kProtocols[] = {
    {"http", CallbackHttp, sizeof(HttpSession), 0, 0, nullptr, 0},
    {"tavrin-probe", CallbackProbe, 0, 1024, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void OnSignal(int) {
  if (g_server) {
    g_server->stop = true;
    lws_cancel_service(g_server->context);
  }
}

void LogLine(int level, const char* line) {
  fprintf(stderr, "tavrin-exporter: lws %s: %s", level == LLL_ERR ? "error" : "warning", line);
}

}  // namespace

int Serve(const Options& options) {
  std::string host, err;
  int port = 0;
  if (!ParseListenAddress(options.listen_address, &host, &port, &err)) {
    fprintf(stderr, "tavrin-exporter: %s\n", err.c_str());
    return 2;
  }
  auto server = std::make_unique<Server>();
  server->options = options;
  g_server = server.get();

  lws_set_log_level(LLL_ERR | LLL_WARN, LogLine);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = port;
  info.iface = host.empty() ? nullptr : host.c_str();
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  // Every request waiting for its probe holds a header table, and so does
  // every client connection until its handshake is answered.
  info.max_http_header_pool2 = 4096;
  // Prometheus' requests and the monitor's handshake answers take a few
  // hundred bytes; each table costs its data size per probe in flight.
  info.max_http_header_data = 1024;
  // The library's own time-out of a client handshake must not come before
  // the probe's deadline.
  info.timeout_secs = static_cast<unsigned int>(options.probe_timeout) + 5;
  info.connect_timeout_secs = 60;
  server->context = lws_create_context(&info);
  if (!server->context) {
    fprintf(stderr, "tavrin-exporter: cannot listen on %s\n", options.listen_address.c_str());
    g_server = nullptr;
    return 1;
  }
  server->resolver.Start(server->context, 4);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  fprintf(stderr, "tavrin-exporter %s listening on %s\n", kVersion, options.listen_address.c_str());
  while (!server->stop) lws_service(server->context, 0);

  // Probes still in flight end without an answer; their connections are
  // detached first, so that the closing callbacks find nothing to do.
  for (auto& entry : server->probes) {
    Probe* p = entry.second.get();
    lws_sul_cancel(&p->timer.sul);
    if (p->client) lws_set_opaque_user_data(p->client, nullptr);
  }
  server->probes.clear();
  server->resolver.Stop();
  lws_context_destroy(server->context);
  server->context = nullptr;
  // The resolver threads may be inside getaddrinfo and still hold the
  // server: it stays, reachable through g_server, until the process exits.
  server.release();
  return 0;
}

}  // namespace tavrin
