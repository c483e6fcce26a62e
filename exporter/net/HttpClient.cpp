// HttpClient.cpp -- one kept connection, plain or TLS over memory BIOs, on
// the loop.

#include "net/HttpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Loop.h"
#include "probe/Probe.h"

namespace tavrin {

namespace {

constexpr char kProtocolName[] = "tavrin-http-client";
// Bytes handed to the socket per writable callback, and read from TLS at once.
constexpr size_t kWriteStep = 16384;

const struct lws_protocols kClientProtocols[] = {
    {kProtocolName, ConnectionOwner::Callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

bool ParseHttpUrl(const std::string& url, const std::string& what, HttpUrl* out,
                  std::string* err) {
  HttpUrl u;
  size_t rest;
  if (url.compare(0, 7, "http://") == 0) {
    rest = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    u.tls = true;
    rest = 8;
  } else {
    *err = what + " must start with http:// or https://: " + Printable(url.data(), url.size(), 100);
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      *err = what + " holds a space or a byte that cannot go into a request: " +
             Printable(url.data(), url.size(), 100);
      return false;
    }
  }
  size_t end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  if (authority.find('@') != std::string::npos) {
    *err = what + " carries credentials: give them in files";
    return false;
  }
  // An IPv6 address goes in brackets: without them its last group would
  // pass for a port.
  if (authority.empty() || authority[0] != '[') {
    size_t first = authority.find(':');
    if (first != std::string::npos && authority.find(':', first + 1) != std::string::npos) {
      *err = what + ": an IPv6 address must be in brackets: " +
             Printable(authority.data(), authority.size(), 100);
      return false;
    }
  }
  std::string target_err;
  if (!ParseTarget(authority, &u.server, &target_err)) {
    *err = what + ": " + target_err;
    return false;
  }
  // A port is given when a colon follows the host (and its brackets).
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  uint16_t scheme_port = u.tls ? 443 : 80;
  if (!has_port) u.server.port = scheme_port;
  u.host = u.server.literal && u.server.address.family == AF_INET6 ? "[" + u.server.host + "]"
                                                                     : u.server.host;
  if (u.server.port != scheme_port) u.host += ":" + std::to_string(u.server.port);
  std::string path = end == std::string::npos ? "" : url.substr(end);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path = "/" + path;
  u.path = path;
  *out = u;
  return true;
}

std::string HttpAnswer::Header(const std::string& lower_name) const {
  for (const auto& h : headers)
    if (h.first == lower_name) return h.second;
  return "";
}

bool HttpClient::Check(const HttpClientConfig& config, std::string* err) {
  HttpUrl url;
  if (!ParseHttpUrl(config.url, config.what, &url, err)) return false;
  if (!config.ca_file.empty() && !std::ifstream(config.ca_file)) {
    *err = "cannot read " + config.ca_file;
    return false;
  }
  return true;
}

HttpClient::HttpClient(const HttpClientConfig& config)
    : config_(config), parser_(AnswerLimits()) {
  std::string err;
  ParseHttpUrl(config_.url, config_.what, &url_, &err);  // checked by Check
  deadline_.self = finished_.self = idle_.self = this;
  if (!g_loop->client_vhost) {
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kClientProtocols;
    info.vhost_name = kProtocolName;
    info.gid = -1;
    info.uid = -1;
    // Made with the first client, it goes with the context.
    g_loop->client_vhost = lws_create_vhost(g_loop->context, &info);
  }
  if (!g_loop->client_vhost) {
    fprintf(stderr, "tavrin-exporter: cannot set up the HTTP client for %s\n",
            config_.url.c_str());
    return;
  }
  // Only an https server starts a TLS context: over http, a client costs
  // no TLS memory at all.
  if (url_.tls && !(ssl_ctx_ = NewTlsContext())) return;
  ready_ = true;
}

HttpClient::~HttpClient() {
  CloseConnection();
  lws_sul_cancel(&deadline_.sul);
  lws_sul_cancel(&finished_.sul);
  lws_sul_cancel(&idle_.sul);
  if (session_) SSL_SESSION_free(session_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

SSL_CTX* HttpClient::NewTlsContext() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    fprintf(stderr, "tavrin-exporter: cannot make a TLS client context\n");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The CA file alone, or the system's store as a directory looked up by
  // hash (Debian's /etc/ssl/certs, or $SSL_CERT_DIR): only the CA that a
  // server's chain names is read. OpenSSL's default paths would also parse
  // the whole bundle file, every CA of the system, into memory.
  std::string what;
  if (config_.ca_file.empty()) {
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (!dir || !*dir) dir = X509_get_default_cert_dir();
    if (SSL_CTX_load_verify_locations(ctx, nullptr, dir) != 1)
      what = std::string("cannot use the system's CA directory ") + dir;
  } else if (SSL_CTX_load_verify_locations(ctx, config_.ca_file.c_str(), nullptr) != 1) {
    what = "no CA certificate in " + config_.ca_file;
  }
  if (!what.empty()) {
    fprintf(stderr, "tavrin-exporter: %s\n", what.c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, Verify);
  // A kept connection idles between requests (a push a minute): its read
  // and write buffers (about 34 KiB) go back to the heap meanwhile.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL keeps no client sessions of its own: each one the server hands
  // out comes to NewSession, which keeps the last for the next connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, NewSession);
  return ctx;
}

int HttpClient::NewSession(SSL* ssl, SSL_SESSION* session) {
  HttpClient* c = static_cast<HttpClient*>(SSL_get_app_data(ssl));
  if (!c) return 0;
  if (c->session_) SSL_SESSION_free(c->session_);
  c->session_ = session;
  return 1;  // the reference is kept
}

int HttpClient::Verify(int preverify_ok, X509_STORE_CTX* ctx) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HttpClient* c = ssl ? static_cast<HttpClient*>(SSL_get_app_data(ssl)) : nullptr;
  if (!preverify_ok && c && c->peer_error_.empty()) {
    int error = X509_STORE_CTX_get_error(ctx);
    c->peer_error_ = X509_verify_cert_error_string(error);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
      c->peer_error_ += ": the certificate is not for " + c->url_.server.host;
  }
  return preverify_ok;
}

void HttpClient::Send(const std::string& method, const std::string& target,
                      const HttpHeaders& headers, const std::string& body,
                      std::function<void(const HttpAnswer&)> done) {
  done_ = std::move(done);
  finishing_ = false;
  resent_ = false;
  answer_ = HttpAnswer();
  head_request_ = method == "HEAD";
  AnswerLimits limits;
  limits.max_body = config_.max_body;
  parser_ = AnswerParser(limits, head_request_);
  lws_sul_schedule(g_loop->context, 0, &deadline_.sul, OnDeadline,
                   static_cast<lws_usec_t>(config_.timeout * LWS_US_PER_SEC));
  if (!ready_) {
    Fail("the HTTP client for " + config_.what + " could not be set up", "not set up");
    return;
  }
  HttpHeaders all = headers;
  if (!config_.user_agent.empty()) all.emplace_back("User-Agent", config_.user_agent);
  std::string head, err;
  if (!FormatRequestHead(method, target, url_.host, all, body.size(), &head, &err)) {
    Fail(err, err);
    return;
  }
  request_ = head + body;
  if (conn_ == kOpen) {
    StartRequest();
  } else if (conn_ == kNone) {
    Open();
  }
  // Otherwise a connection is on its way and takes the request when made.
}

void HttpClient::Cancel() {
  if (!done_) return;
  done_ = nullptr;
  finishing_ = false;
  request_.clear();
  lws_sul_cancel(&deadline_.sul);
  lws_sul_cancel(&finished_.sul);
  // The answer may still be on its way: the connection cannot be reused.
  CloseConnection();
}

void HttpClient::Open() {
  CloseConnection();
  conn_ = kResolving;
  if (url_.server.literal) {
    Connect(url_.server.address);
    return;
  }
  ticket_ = g_loop->resolver.Ask(this, url_.server.host);
}

void HttpClient::Resolved(const Resolver::Result& r) {
  ticket_ = 0;
  if (conn_ != kResolving) return;
  if (!r.ok) {
    Fail("cannot resolve " + url_.server.host + ": " + r.error, "cannot resolve");
    return;
  }
  Connect(r.address);
}

void HttpClient::Connect(const Address& address) {
  conn_ = kConnecting;
  std::string ip = address.ToString();
  struct lws_client_connect_info info;
  memset(&info, 0, sizeof info);
  info.context = g_loop->context;
  info.vhost = g_loop->client_vhost;
  info.address = ip.c_str();
  info.port = url_.server.port;
  info.path = "/";
  info.host = url_.host.c_str();
  // A raw socket: the library connects it and moves its bytes, the HTTP
  // and the TLS on it are ours.
  info.method = "RAW";
  info.protocol = kProtocolName;
  info.local_protocol_name = kProtocolName;
  // The connection may be made, or fail, inside the call.
  if (!Attach(&info))
    Fail("the connection to " + url_.host + " could not be started", "cannot connect");
}

void HttpClient::Connected() {
  if (conn_ != kConnecting) return;
  conn_ = kOpen;
  stats_.connections++;
  answers_ = 0;
  if (!ssl_ctx_) {
    if (done_ && !finishing_) StartRequest();
    return;
  }
  ssl_ = SSL_new(ssl_ctx_);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl_ || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    Fail("cannot start TLS with " + url_.host, "cannot start TLS");
    return;
  }
  SSL_set_bio(ssl_, in, out);
  SSL_set_app_data(ssl_, this);
  SSL_set_connect_state(ssl_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string& host = url_.server.host;
  if (url_.server.literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl_, host.c_str());
  }
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
  if (session_ && SSL_SESSION_is_resumable(session_)) SSL_set_session(ssl_, session_);
  handshaken_ = false;
  peer_error_.clear();
  PumpTls();
}

void HttpClient::StartRequest() {
  lws_sul_cancel(&idle_.sul);
  answer_.reused = answers_ > 0;
  if (ssl_) {
    if (!handshaken_) return;  // sent once the handshake is done
    if (SSL_write(ssl_, request_.data(), static_cast<int>(request_.size())) <= 0) {
      Fail("cannot send the request to " + url_.host, "cannot send");
      return;
    }
    DrainTls();
  } else {
    out_ += request_;
  }
  if (connection()) lws_callback_on_writable(connection());
}

// Runs the handshake, then reads what TLS has for us; false when the
// connection went meanwhile.
bool HttpClient::PumpTls() {
  if (!handshaken_) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        DrainTls();
        return true;
      }
      // A session the server would not resume is not offered again.
      if (session_) {
        SSL_SESSION_free(session_);
        session_ = nullptr;
      }
      Fail(TlsFailure(), peer_error_.empty() ? "TLS handshake failed" : "certificate: " + peer_error_);
      return false;
    }
    handshaken_ = true;
    if (SSL_session_reused(ssl_)) stats_.tls_resumed++;
    DrainTls();
    if (done_ && !finishing_) StartRequest();
    if (!ssl_) return false;
  }
  char buffer[kWriteStep];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      Feed(buffer, static_cast<size_t>(n));
      if (!ssl_) return false;
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      // The server's close_notify: as good as a close of the socket.
      PeerClosed("the server closed the connection");
      return false;
    }
    char text[160];
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    CloseConnection();
    Fail("TLS error on the connection to " + url_.host + ": " + text, "TLS error");
    return false;
  }
  DrainTls();
  return true;
}

void HttpClient::DrainTls() {
  if (!ssl_) return;
  BIO* out = SSL_get_wbio(ssl_);
  char buffer[kWriteStep];
  int n;
  bool any = false;
  while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) {
    out_.append(buffer, static_cast<size_t>(n));
    any = true;
  }
  if (any && connection()) lws_callback_on_writable(connection());
}

std::string HttpClient::TlsFailure() const {
  std::string why = peer_error_;
  if (why.empty()) {
    unsigned long e = ERR_peek_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    why = reason ? reason : "the connection closed";
  }
  return "the TLS handshake with " + url_.host + " failed: " + why;
}

void HttpClient::Received(const char* data, size_t len) {
  if (!ssl_) {
    Feed(data, len);
    return;
  }
  BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(len));
  PumpTls();
}

void HttpClient::Feed(const char* data, size_t len) {
  if (!done_ || finishing_) {
    // Bytes nobody asked for, on an idle connection: it is not trusted
    // with another request.
    CloseConnection();
    return;
  }
  size_t used = 0;
  AnswerParser::Result r = parser_.Feed(data, len, &used);
  if (r == AnswerParser::kFailed) {
    Fail("a bad answer from " + url_.host + ": " + parser_.error(), "bad answer");
  } else if (r == AnswerParser::kDone) {
    // Bytes after the answer belong to no request: the connection goes.
    if (used < len) CloseConnection();
    Answered();
  }
}

void HttpClient::Answered() {
  answers_++;
  HttpAnswer& a = answer_;
  a.answered = true;
  a.status = parser_.status();
  a.headers = parser_.headers();
  a.body = std::move(parser_.body());
  // A connection is kept only when the server allows it and the request
  // went out whole (a server may answer before it has read all of it).
  if (!parser_.keep_alive() || !out_.empty()) CloseConnection();
  if (conn_ == kOpen)
    lws_sul_schedule(g_loop->context, 0, &idle_.sul, OnIdle,
                     static_cast<lws_usec_t>(config_.idle_timeout * LWS_US_PER_SEC));
  Finish(std::move(a));
}

void HttpClient::PeerClosed(const std::string& reason) {
  bool tls_pending = ssl_ && !handshaken_;
  bool reused = answers_ > 0;
  CloseConnection();
  if (!done_ || finishing_) return;
  if (tls_pending) {
    Fail(TlsFailure(), peer_error_.empty() ? "TLS handshake failed" : "certificate: " + peer_error_);
    return;
  }
  if (parser_.Close() == AnswerParser::kDone) {
    Answered();
    return;
  }
  if (reused && !parser_.started() && !resent_) {
    // The server closed the kept connection as the request went out: it
    // never took it. Once more, on a new connection.
    resent_ = true;
    stats_.resent++;
    AnswerLimits limits;
    limits.max_body = config_.max_body;
    parser_ = AnswerParser(limits, head_request_);
    Open();
    return;
  }
  if (parser_.started()) {
    Fail("a bad answer from " + url_.host + ": " + parser_.error(), "bad answer");
  } else {
    Fail("no answer from " + url_.host + ": " + reason, "no answer: " + reason);
  }
}

void HttpClient::Writable() {
  struct lws* wsi = connection();
  if (out_.empty() || !wsi) return;
  size_t n = std::min(out_.size(), kWriteStep);
  unsigned char buffer[LWS_PRE + kWriteStep];
  memcpy(buffer + LWS_PRE, out_.data(), n);
  if (lws_write(wsi, buffer + LWS_PRE, n, LWS_WRITE_RAW) < static_cast<int>(n)) {
    CloseConnection();
    if (done_ && !finishing_) Fail("cannot send the request to " + url_.host, "cannot send");
    return;
  }
  out_.erase(0, n);
  if (!out_.empty()) lws_callback_on_writable(wsi);
}

void HttpClient::CloseConnection() {
  Orphan();
  // A resolver's late answer is for no connection now.
  g_loop->resolver.Cancel(ticket_);
  ticket_ = 0;
  // Freed without a shutdown, OpenSSL would mark the session unfit to
  // resume; a connection that ends between requests is no reason for that.
  if (ssl_ && handshaken_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  if (ssl_) SSL_free(ssl_);  // frees its BIOs
  ssl_ = nullptr;
  handshaken_ = false;
  out_.clear();
  answers_ = 0;
  conn_ = kNone;
  lws_sul_cancel(&idle_.sul);
}

void HttpClient::Fail(const std::string& why, const std::string& kind) {
  CloseConnection();
  HttpAnswer a;
  a.why = why;
  a.kind = kind;
  a.reused = answer_.reused;
  // The final answer's head came: its status tells what the server did
  // with the request, whatever became of the body.
  if (parser_.final_head()) a.status = parser_.status();
  Finish(std::move(a));
}

void HttpClient::Finish(HttpAnswer answer) {
  if (!done_ || finishing_) return;
  lws_sul_cancel(&deadline_.sul);
  answer_ = std::move(answer);
  finishing_ = true;
  request_.clear();
  request_.shrink_to_fit();
  // The caller hears of it from the loop, never from inside its own Send or
  // the library's callback.
  lws_sul_schedule(g_loop->context, 0, &finished_.sul, OnDone, 1);
}

void HttpClient::OnDeadline(lws_sorted_usec_list_t* sul) {
  HttpClient* c = reinterpret_cast<Timer*>(sul)->self;
  char why[120];
  snprintf(why, sizeof why, "no whole answer from %s within %g s", c->url_.host.c_str(),
           c->config_.timeout);
  c->Fail(why, "time-out");
}

void HttpClient::OnDone(lws_sorted_usec_list_t* sul) {
  HttpClient* c = reinterpret_cast<Timer*>(sul)->self;
  c->finishing_ = false;
  std::function<void(const HttpAnswer&)> done = std::move(c->done_);
  c->done_ = nullptr;
  HttpAnswer answer = std::move(c->answer_);
  c->answer_ = HttpAnswer();
  if (done) done(answer);  // may Send the next request, or delete the client
}

void HttpClient::OnIdle(lws_sorted_usec_list_t* sul) {
  HttpClient* c = reinterpret_cast<Timer*>(sul)->self;
  if (!c->done_) c->CloseConnection();
}

int HttpClient::Event(struct lws*, enum lws_callback_reasons reason, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_RAW_ADOPT:
    case LWS_CALLBACK_RAW_CONNECTED:
      Connected();
      return 0;
    case LWS_CALLBACK_RAW_RX:
      Received(static_cast<const char*>(in), len);
      return 0;
    case LWS_CALLBACK_RAW_WRITEABLE:
      Writable();
      return 0;
    default:
      return 0;
  }
}

void HttpClient::Gone(enum lws_callback_reasons reason, const std::string& why) {
  if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR) {
    std::string text = why.empty() ? "(no reason given)" : why;
    Fail("no answer from " + url_.host + ": " + text, "no answer: " + text);
    return;
  }
  PeerClosed("the connection closed");
}

}  // namespace tavrin
