// Routes.cpp -- what each request gets: a probe's metrics when it ends, the
// exporter's own series, the dashboard's files, or a one-line error.

#include "web/Routes.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "web/Admission.h"
#include "desk/Desk.h"
#include "Loop.h"
#include "probe/ProbeClient.h"
#include "net/ConnectionOwner.h"
#include "web/Relay.h"
#include "web/Request.h"
#include "web/WebAccess.h"

namespace tavrin {

const char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kTextType[] = "text/plain; charset=utf-8";

// An HTTP answer waiting for its connection to become writeable.
struct Response {
  unsigned int status = 200;
  std::string content_type = kTextType;
  std::string body;
  bool head = false;
  std::string allow;   // the Allow header of a 405
  bool close = false;  // the connection closes after this answer
  bool challenge = false;  // 401: ask for basic authentication
};

namespace {

// Text for HTML: the dashboard's folder comes from the command line.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// "/" when the dashboard's files are not where the exporter looked.
std::string LandingPage() {
  std::string v = kVersion;
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tavrin-exporter</title></head>\n"
         "<body><h1>tavrin-exporter " + v + "</h1>\n"
         "<p>Prometheus exporter for Tavrin Music Server appliances.</p>\n"
         "<ul><li><a href=\"/metrics\">/metrics</a>: the exporter's own metrics</li>\n"
         "<li><a href=\"/probe?target=192.0.2.10&amp;debug=true\">/probe?target=192.0.2.10&amp;debug=true</a>: "
         "probe one appliance (HOST[:PORT], port 7081 by default)</li></ul>\n"
         "<p>The live dashboard is not installed here: there is no <code>index.html</code> in <code>" +
         Escaped(g_loop->options.dashboard_dir) +
         "</code>. Start the exporter with <code>--web.dashboard-dir=DIR</code> naming the folder "
         "that holds the dashboard's files (in a source tree: <code>dashboard/</code>).</p>\n"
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

// The answer to a probe that ended.
std::unique_ptr<Response> ProbeAnswer(const Probe& p, bool debug) {
  if (p.refused) return Text(403, p.refusal + "\n");
  auto r = std::make_unique<Response>();
  if (debug) {
    r->body = p.session.DebugText();
  } else {
    r->content_type = kMetricsType;
    r->body = p.session.Metrics();
  }
  return r;
}

void StartProbeFor(struct lws* wsi, HttpSession* hs, const ProbeRequest& request) {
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
  double timeout = ProbeTimeout(has_header ? &header : nullptr, g_loop->options.probe_timeout);
  bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
  bool debug = request.debug;
  // The answer may take longer than the library's HTTP time-out.
  lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
  hs->probe = g_loop->probes->Start(request.target, request.target_text, timeout,
                                    [wsi, hs, debug, head](const Probe& p) {
                                      hs->probe = 0;
                                      std::unique_ptr<Response> r = ProbeAnswer(p, debug);
                                      r->head = head;
                                      Answer(wsi, hs, std::move(r));
                                    });
}

std::unique_ptr<Response> DeskResponse(const DeskAnswer& a, bool head) {
  std::unique_ptr<Response> r = Text(a.status, a.body);
  r->content_type = a.content_type;
  r->head = head;
  return r;
}

// A request to the desk's data: answered when the store has.
void ServeDeskData(struct lws* wsi, HttpSession* hs, const std::string& path,
                   const QueryParams& params, bool head) {
  if (!DeskOn()) {
    Answer(wsi, hs, DeskResponse(DeskOffAnswer(), head));
    return;
  }
  // The answer may take longer than the library's HTTP time-out.
  lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
  hs->desk = ServeDesk(path, params, [wsi, hs, head](const DeskAnswer& a) {
    hs->desk = 0;
    Answer(wsi, hs, DeskResponse(a, head));
  });
}

// Every answer's policy for the browser: scripts, styles and data only from
// this exporter, no inline script or handler anywhere, no frames, no forms
// to elsewhere. A value from an appliance that slipped into markup could run
// nothing.
const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Writes an answer: its head, then its body unless it answers a HEAD.
int Send(struct lws* wsi, Response* r) {
  std::vector<unsigned char> head(LWS_PRE + 1024);
  unsigned char* start = head.data() + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = head.data() + head.size() - 1;
  static const unsigned char kClose[] = "close";
  if (lws_add_http_common_headers(wsi, r->status, r->content_type.c_str(), r->body.size(), &p, end))
    return -1;
  if (!r->allow.empty() &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_ALLOW,
                                   reinterpret_cast<const unsigned char*>(r->allow.c_str()),
                                   static_cast<int>(r->allow.size()), &p, end))
    return -1;
  if (r->close &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_CONNECTION, kClose, sizeof kClose - 1, &p, end))
    return -1;
  static const char kChallenge[] = "Basic realm=\"tavrin-exporter\", charset=\"UTF-8\"";
  if (r->challenge &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_WWW_AUTHENTICATE,
                                   reinterpret_cast<const unsigned char*>(kChallenge),
                                   sizeof kChallenge - 1, &p, end))
    return -1;
  static const struct {
    const char* name;
    const char* value;
  } kPolicies[] = {
      {"content-security-policy:", kContentSecurityPolicy},
      // A text answer is never taken for a script or a page.
      {"x-content-type-options:", "nosniff"},
  };
  for (const auto& h : kPolicies) {
    if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(h.name),
                                    reinterpret_cast<const unsigned char*>(h.value),
                                    static_cast<int>(strlen(h.value)), &p, end))
      return -1;
  }
  if (lws_finalize_write_http_header(wsi, start, &p, end)) return -1;
  if (!r->head && !r->body.empty()) {
    // The library needs LWS_PRE writable bytes in front of what it writes.
    r->body.insert(0, LWS_PRE, '\0');
    unsigned char* body = reinterpret_cast<unsigned char*>(&r->body[LWS_PRE]);
    if (lws_write(wsi, body, r->body.size() - LWS_PRE, LWS_WRITE_HTTP_FINAL) < 0) return -1;
  }
  return 0;
}

// True when the request announces a body (a Content-Length other than 0, or
// a Transfer-Encoding).
bool HasBody(struct lws* wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0) return true;
  char length[32] = "";
  if (lws_hdr_copy(wsi, length, sizeof length, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0) return false;
  for (const char* c = length; *c; c++)
    if (*c != '0' && *c != ' ') return true;
  return false;
}

int HandleHttp(struct lws* wsi, HttpSession* hs, const char* uri, size_t uri_length) {
  bool get = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
  bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
  std::string path(uri, uri_length);
  if (HasBody(wsi)) {
    // No request of ours has a body, and the library must not be left to
    // read one: when the request came in the same read as the one before
    // it, libwebsockets 4.1 hands the request's own head to its body reader
    // and then loops for ever inside lws_service(). The answer is written
    // now and the connection closes before the library looks for a body.
    std::unique_ptr<Response> r =
        get || head ? Text(400, "request bodies are not served\n")
                    : Text(405, "only GET and HEAD are served\n");
    if (r->status == 405) r->allow = "GET, HEAD";
    r->head = head;
    r->close = true;
    Send(wsi, r.get());
    return -1;
  }
  Admission admission = Admit(wsi);
  if (!admission.admitted()) {
    auto r = Text(admission.status, admission.reason + "\n");
    r->challenge = admission.challenge;
    r->head = head;
    Answer(wsi, hs, std::move(r));
    return 0;
  }
  if (!get && !head) {
    auto r = Text(405, "only GET and HEAD are served\n");
    r->allow = "GET, HEAD";
    Answer(wsi, hs, std::move(r));
    return 0;
  }
  std::unique_ptr<Response> r;
  std::string file, type;
  if (path == "/probe") {
    ProbeRequest request;
    std::string err;
    if (!ParseProbeQuery(admission.params, &request, &err)) {
      r = Text(400, err + "\n");
    } else {
      // --probe.allow is applied where the probe connects, to an address
      // given or resolved alike (a refusal answers 403).
      StartProbeFor(wsi, hs, request);
      return 0;
    }
  } else if (IsDeskData(path)) {
    ServeDeskData(wsi, hs, path, admission.params, head);
    return 0;
  } else if (path == "/metrics") {
    r = Text(200, g_loop->metrics.Text());
    r->content_type = kMetricsType;
  } else if (DashboardFile(path, &file, &type)) {
    r = std::make_unique<Response>();
    r->content_type = type;
    if (IsDeskPage(file) && !DeskOn()) {
      r->body = DeskOffPage();
    } else if (!ReadFile(g_loop->options.dashboard_dir + "/" + file, &r->body)) {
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
  if (Send(wsi, r.get()) || r->close) return -1;
  if (lws_http_transaction_completed(wsi)) return -1;
  return 0;
}

// Which requests may leave HTTP for another protocol: the one place that
// decides it. Only the dashboard's relay does, GET /ws as a websocket; every
// other upgrade (a websocket elsewhere, h2c) is refused.
bool UpgradeServed(const std::string& path, const std::string& upgrade) {
  return path == "/ws" && strcasecmp(upgrade.c_str(), "websocket") == 0;
}

std::string Header(struct lws* wsi, enum lws_token_indexes token) {
  int length = lws_hdr_total_length(wsi, token);
  if (length <= 0) return "";
  std::string value(static_cast<size_t>(length) + 1, '\0');
  int n = lws_hdr_copy(wsi, &value[0], length + 1, token);
  value.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return value;
}

// An upgrade the exporter does not serve: 400, written at once, and the
// connection closes.
int RefuseUpgrade(struct lws* wsi) {
  std::unique_ptr<Response> r = Text(400, "this port serves no upgrade of this request\n");
  r->close = true;
  Send(wsi, r.get());
  return -1;
}

// The session's request is over for the library (the connection closed, or
// the library ended the transaction): a probe still running ends with
// nobody to answer, an answer not yet written is dropped.
void ForgetSession(HttpSession* hs) {
  if (!hs) return;
  if (hs->probe) g_loop->probes->Cancel(hs->probe, "the HTTP client closed its connection");
  hs->probe = 0;
  CancelDesk(hs->desk);
  hs->desk = 0;
  delete hs->response;
  hs->response = nullptr;
}

}  // namespace

int CallbackHttp(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                 size_t len) {
  HttpSession* hs = static_cast<HttpSession*>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      hs->probe = 0;
      hs->desk = 0;
      return HandleHttp(wsi, hs, static_cast<const char*>(in), len);
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      // The library binds a websocket to the first subprotocol it offers
      // that any protocol here is named: "http, monitoring" would open an
      // idle websocket on this one, neither relayed nor counted. Only the
      // "monitoring" protocol takes websockets.
      return -1;
    case LWS_CALLBACK_HTTP_WRITEABLE:
      if (!hs->response) return 0;
      return WriteResponse(wsi, hs);
    case LWS_CALLBACK_HTTP_BODY:
      // No request of ours has a body: it is read and dropped, never kept.
      return 0;
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
      // Reached for an empty body (a POST with Content-Length: 0); the
      // answer was decided from the head. This must not reach the library's
      // default handler, which ends the transaction here: that frees this
      // session with its answer unwritten (the answer was lost and leaked).
      if (hs && hs->response) lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: {
      std::string path = Header(wsi, WSI_TOKEN_GET_URI);
      if (UpgradeServed(path, in ? static_cast<const char*>(in) : ""))
        // Authentication, the number of relays and the subprotocol are
        // checked there, each with its own answer.
        return ConfirmRelayUpgrade(wsi);
      return RefuseUpgrade(wsi);
    }
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP:
      ForgetSession(hs);
      return 0;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:
      return g_loop->access.TakeSslCtx(static_cast<SSL_CTX*>(user)) ? 0 : 1;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      g_loop->resolver.Deliver();
      return 0;
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
      // The library asks the context's first protocol about every client
      // connection's certificate it checks: none is ours (the HTTP
      // clients run their own TLS), so none is taken.
      return 1;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_WSI_DESTROY:
      // The library hands the end of a client connection that failed
      // before its handshake was answered to the first protocol: its owner
      // is told, whichever kind it is.
      if (ConnectionOwner::Owned(wsi)) ConnectionOwner::Callback(wsi, reason, user, in, len);
      return lws_callback_http_dummy(wsi, reason, user, in, len);
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

}  // namespace tavrin
