// PushSender.cpp -- remote-write requests over HTTP(S) with libwebsockets'
// client, on the loop.

#include "PushSender.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Loop.h"
#include "Probe.h"

namespace tavrin {

namespace {

constexpr char kProtocolName[] = "tavrin-push";
constexpr size_t kMaxAnswerKept = 1024;  // only the first line goes to the log

const struct lws_protocols kPushProtocols[] = {
    {kProtocolName, PushSender::Callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The one sender (push mode pushes to one receiver).
PushSender* g_sender = nullptr;

bool ReadSecret(const std::string& path, std::string* secret, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read " + path;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *secret = s.str();
  // A file written by an editor or by echo ends in a line feed that is no
  // part of the secret.
  while (!secret->empty() && (secret->back() == '\n' || secret->back() == '\r')) secret->pop_back();
  if (secret->empty()) {
    *err = path + " is empty";
    return false;
  }
  return true;
}

// A header value may not hold a line break (it would end the header) nor
// any other control character.
bool HeaderSafe(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool AddHeader(struct lws* wsi, const char* name, const std::string& value, unsigned char** p,
               unsigned char* end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), p, end) == 0;
}

// The token, which goes into a header as it is.
bool ReadBearerToken(const std::string& path, std::string* token, std::string* err) {
  if (!ReadSecret(path, token, err)) return false;
  if (!HeaderSafe(*token)) {
    *err = path + " holds a control character";
    return false;
  }
  return true;
}

// A connection given up: no callback of it reaches a request any more, and
// the library closes it from the loop.
void Abandon(struct lws* wsi) {
  lws_set_opaque_user_data(wsi, nullptr);
  lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

std::string Reason(const void* in) {
  const char* text = static_cast<const char*>(in);
  if (!text || !*text) return "(no reason given)";
  return Printable(text, strnlen(text, 200), 200);
}

}  // namespace

bool ParsePushUrl(const std::string& url, PushUrl* out, std::string* err) {
  PushUrl u;
  size_t rest;
  if (url.compare(0, 7, "http://") == 0) {
    rest = 7;
  } else if (url.compare(0, 8, "https://") == 0) {
    u.tls = true;
    rest = 8;
  } else {
    *err = "--push.url must start with http:// or https://: " + Printable(url.data(), url.size(), 100);
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      *err = "--push.url holds a space or a byte that cannot go into a request: " +
             Printable(url.data(), url.size(), 100);
      return false;
    }
  }
  size_t end = url.find_first_of("/?#", rest);
  std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
  if (authority.find('@') != std::string::npos) {
    *err = "--push.url carries credentials: give them in --push.basic-auth-user and "
           "--push.basic-auth-password-file";
    return false;
  }
  std::string target_err;
  if (!ParseTarget(authority, &u.server, &target_err)) {
    *err = "--push.url: " + target_err;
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

PostResult::Outcome ClassifyStatus(long status) {
  if (status >= 200 && status < 300) return PostResult::kSuccess;
  if (status >= 500 || status == 429 || status == 0) return PostResult::kRetry;
  return PostResult::kRefused;
}

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FirstLine(const std::string& body, const std::string& secret) {
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!secret.empty()) {
    static const char kHidden[] = "[credentials]";
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + sizeof kHidden - 1))
      line.replace(at, secret.size(), kHidden);
  }
  std::string out;
  for (unsigned char c : line) {
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

bool PushSender::Check(const PushSenderConfig& config, std::string* err) {
  PushUrl url;
  if (!ParsePushUrl(config.url, &url, err)) return false;
  std::string secret;
  if (!config.basic_auth_user.empty() && config.basic_auth_password_file.empty()) {
    *err = "--push.basic-auth-user needs --push.basic-auth-password-file";
    return false;
  }
  if (!config.basic_auth_password_file.empty() && config.basic_auth_user.empty()) {
    *err = "--push.basic-auth-password-file needs --push.basic-auth-user";
    return false;
  }
  if (!config.basic_auth_user.empty() && !config.bearer_token_file.empty()) {
    *err = "give basic auth or a bearer token, not both";
    return false;
  }
  if (config.basic_auth_user.find(':') != std::string::npos) {
    *err = "--push.basic-auth-user cannot hold a colon";
    return false;
  }
  if (!config.basic_auth_password_file.empty() &&
      !ReadSecret(config.basic_auth_password_file, &secret, err))
    return false;
  if (!config.bearer_token_file.empty() && !ReadBearerToken(config.bearer_token_file, &secret, err))
    return false;
  if (!config.ca_file.empty() && !std::ifstream(config.ca_file)) {
    *err = "cannot read " + config.ca_file;
    return false;
  }
  if (!config.ca_file.empty() && !url.tls) {
    *err = "--push.ca-file is for https:// URLs";
    return false;
  }
  return true;
}

PushSender::PushSender(const PushSenderConfig& config) : config_(config) {
  std::string err;
  ParsePushUrl(config_.url, &url_, &err);  // checked by Check
  g_sender = this;
  deadline_.self = finished_.self = this;
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kPushProtocols;
  info.vhost_name = kProtocolName;
  info.gid = -1;
  info.uid = -1;
  // Only an https receiver starts the TLS library: over http, push mode
  // costs no TLS memory at all.
  if (url_.tls) {
    ssl_ctx_ = NewClientContext();
    if (!ssl_ctx_) return;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.provided_client_ssl_ctx = ssl_ctx_;
  }
  vhost_ = lws_create_vhost(g_loop->context, &info);
  if (!vhost_) fprintf(stderr, "tavrin-exporter: cannot set up the push client for %s\n",
                       config_.url.c_str());
}

SSL_CTX* PushSender::NewClientContext() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    fprintf(stderr, "tavrin-exporter: cannot make a TLS client context\n");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The CA file alone, or the system's store as a directory looked up by
  // hash (Debian's /etc/ssl/certs, or $SSL_CERT_DIR): only the CA that a
  // receiver's chain names is read. OpenSSL's default paths would also
  // parse the whole bundle file, every CA of the system, into memory.
  std::string what;
  if (config_.ca_file.empty()) {
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (!dir || !*dir) dir = X509_get_default_cert_dir();
    what = std::string("the system's CA directory ") + dir;
    if (SSL_CTX_load_verify_locations(ctx, nullptr, dir) != 1) what = "cannot use " + what;
    else what.clear();
  } else if (SSL_CTX_load_verify_locations(ctx, config_.ca_file.c_str(), nullptr) != 1) {
    what = "no CA certificate in " + config_.ca_file;
  }
  if (!what.empty()) {
    fprintf(stderr, "tavrin-exporter: %s\n", what.c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

PushSender::~PushSender() {
  Detach();
  lws_sul_cancel(&deadline_.sul);
  lws_sul_cancel(&finished_.sul);
  if (g_sender == this) g_sender = nullptr;
  // The vhost goes with the context; it never frees a context it was
  // given. A connection still closing holds its own reference.
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

void PushSender::Post(const std::string& body, std::function<void(const PostResult&)> done) {
  done_ = std::move(done);
  seq_++;
  status_ = 0;
  peer_error_.clear();
  location_.clear();
  answer_.clear();
  body_sent_ = false;
  result_ = PostResult();
  body_.assign(LWS_PRE, '\0');
  body_ += body;
  lws_sul_schedule(g_loop->context, 0, &deadline_.sul, OnDeadline,
                   static_cast<lws_usec_t>(config_.timeout * LWS_US_PER_SEC));
  state_ = kResolving;

  PostResult failed;
  if (!vhost_) {
    failed.why = failed.kind = "the push client could not be set up";
    Finish(failed);
    return;
  }
  std::string secret, err;
  authorization_.clear();
  credentials_.clear();
  if (!config_.bearer_token_file.empty()) {
    if (!ReadBearerToken(config_.bearer_token_file, &secret, &err)) {
      failed.why = failed.kind = err;
      Finish(failed);
      return;
    }
    authorization_ = "Bearer " + secret;
    credentials_ = secret;
  } else if (!config_.basic_auth_user.empty()) {
    if (!ReadSecret(config_.basic_auth_password_file, &secret, &err)) {
      failed.why = failed.kind = err;
      Finish(failed);
      return;
    }
    credentials_ = Base64(config_.basic_auth_user + ":" + secret);
    authorization_ = "Basic " + credentials_;
  }
  if (url_.server.literal) {
    Connect(url_.server.address);
  } else {
    g_loop->resolver.Ask(kPushIdBit | seq_, url_.server.host);
  }
}

void PushSender::Resolved(const Resolver::Result& r) {
  PushSender* s = g_sender;
  if (!s || s->state_ != kResolving || (r.id & ~kPushIdBit) != s->seq_) return;
  if (!r.ok) {
    PostResult failed;
    failed.why = "cannot resolve " + s->url_.server.host + ": " + r.error;
    failed.kind = "cannot resolve";
    s->Finish(failed);
    return;
  }
  s->Connect(r.address);
}

bool PushSender::IsPushConnection(struct lws* wsi) {
  return g_sender && wsi && lws_get_opaque_user_data(wsi) == static_cast<void*>(g_sender) &&
         g_sender->Current(wsi);
}

bool PushSender::Current(struct lws* wsi) const {
  // While the connection is being made, the library may call back before
  // it has handed the connection out. A connection given up is detached
  // (no user data) and never matches.
  return wsi_ ? wsi_ == wsi : state_ == kSending;
}

void PushSender::Connect(const Address& address) {
  state_ = kSending;
  std::string ip = address.ToString();
  struct lws_client_connect_info info;
  memset(&info, 0, sizeof info);
  info.context = g_loop->context;
  info.vhost = vhost_;
  info.address = ip.c_str();
  info.port = url_.server.port;
  info.path = url_.path.c_str();
  info.host = url_.host.c_str();
  info.method = "POST";
  info.protocol = kProtocolName;
  info.local_protocol_name = kProtocolName;
  info.alpn = "http/1.1";
  // The library's own check of the name is left out for the one in
  // CheckPeer, which takes an IP address in the URL as the address it is.
  if (url_.tls) info.ssl_connection = LCCSCF_USE_SSL | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
  info.opaque_user_data = this;
  uint64_t seq = seq_;
  struct lws* wsi = lws_client_connect_via_info(&info);
  // The connection may have failed inside the call, finishing the request.
  if (seq != seq_ || state_ != kSending) {
    if (wsi && wsi != wsi_) Abandon(wsi);
    return;
  }
  if (!wsi) {
    PostResult failed;
    failed.why = failed.kind = "the connection could not be started";
    Finish(failed);
    return;
  }
  wsi_ = wsi;
}

void PushSender::Detach() {
  if (!wsi_) return;
  Abandon(wsi_);
  wsi_ = nullptr;
}

void PushSender::Release(struct lws* wsi) {
  wsi_ = nullptr;
  lws_set_opaque_user_data(wsi, nullptr);
}

std::string PushSender::HandshakeFailure() const {
  return "the TLS handshake with " + url_.host + " failed: " + peer_error_;
}

void PushSender::Finish(PostResult result) {
  if (state_ == kIdle || state_ == kFinishing) return;
  Detach();
  lws_sul_cancel(&deadline_.sul);
  result_ = std::move(result);
  state_ = kFinishing;
  body_.clear();
  body_.shrink_to_fit();
  authorization_.clear();
  // The caller hears of it from the loop, never from inside its own Post
  // or the library's callback.
  lws_sul_schedule(g_loop->context, 0, &finished_.sul, OnDone, 1);
}

void PushSender::FinishAnswered() {
  PostResult r;
  r.status = status_;
  r.outcome = ClassifyStatus(status_);
  if (r.outcome != PostResult::kSuccess) {
    r.why = "the receiver answered " + std::to_string(status_);
    r.kind = "status " + std::to_string(status_);
    if (!location_.empty()) {
      r.why += " (a redirect to " + location_ + ", not followed)";
    } else {
      std::string line = FirstLine(answer_, credentials_);
      if (!line.empty()) r.why += ": " + line;
    }
  }
  Finish(r);
}

void PushSender::OnDeadline(lws_sorted_usec_list_t* sul) {
  PushSender* s = reinterpret_cast<Timer*>(sul)->self;
  if (s->status_) {
    // Answered, but the rest of its body never came.
    s->FinishAnswered();
    return;
  }
  PostResult failed;
  char why[80];
  snprintf(why, sizeof why, "no answer within %g s", s->config_.timeout);
  failed.why = why;
  failed.kind = "time-out";
  s->Finish(failed);
}

void PushSender::OnDone(lws_sorted_usec_list_t* sul) {
  PushSender* s = reinterpret_cast<Timer*>(sul)->self;
  s->state_ = kIdle;
  std::function<void(const PostResult&)> done = std::move(s->done_);
  s->done_ = nullptr;
  PostResult result = std::move(s->result_);
  if (done) done(result);  // may Post the next request
}

bool PushSender::AppendHeaders(struct lws* wsi, unsigned char** p, unsigned char* end) {
  size_t size = body_.size() - LWS_PRE;
  return AddHeader(wsi, "content-type:", "application/x-protobuf", p, end) &&
         AddHeader(wsi, "content-encoding:", "snappy", p, end) &&
         AddHeader(wsi, "x-prometheus-remote-write-version:", "0.1.0", p, end) &&
         AddHeader(wsi, "user-agent:", config_.user_agent, p, end) &&
         (authorization_.empty() || AddHeader(wsi, "authorization:", authorization_, p, end)) &&
         AddHeader(wsi, "content-length:", std::to_string(size), p, end);
}

bool PushSender::CheckPeer(void* x509_store_ctx, int preverify_ok) {
  X509_STORE_CTX* ctx = static_cast<X509_STORE_CTX*>(x509_store_ctx);
  // The chain is OpenSSL's to judge (its verdict is kept for the log); the
  // name is checked on the receiver's own certificate.
  if (!preverify_ok) {
    peer_error_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    return true;
  }
  if (X509_STORE_CTX_get_error_depth(ctx) != 0) return true;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  const std::string& host = url_.server.host;
  int match = url_.server.literal
                  ? X509_check_ip_asc(cert, host.c_str(), 0)
                  : X509_check_host(cert, host.data(), host.size(),
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (match == 1) return true;
  int error = url_.server.literal ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
  X509_STORE_CTX_set_error(ctx, error);
  peer_error_ = std::string(X509_verify_cert_error_string(error)) + ": the certificate is not for " +
                host;
  return false;
}

int PushSender::Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                         size_t len) {
  PushSender* s = wsi ? static_cast<PushSender*>(lws_get_opaque_user_data(wsi)) : nullptr;
  if (s && (s != g_sender || !s->Current(wsi))) s = nullptr;
  switch (reason) {
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
      // 0: the certificate may be used.
      if (!s) return 1;
      return s->CheckPeer(user, static_cast<int>(len)) ? 0 : 1;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      if (!s) return -1;
      unsigned char** p = static_cast<unsigned char**>(in);
      if (!s->AppendHeaders(wsi, p, *p + len)) {
        PostResult failed;
        failed.why = failed.kind = "the request's headers do not fit";
        s->Finish(failed);
        return -1;
      }
      lws_client_http_body_pending(wsi, 1);
      lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_HTTP_WRITEABLE: {
      if (!s) return -1;
      if (s->body_sent_) return 0;
      s->body_sent_ = true;
      size_t size = s->body_.size() - LWS_PRE;
      lws_client_http_body_pending(wsi, 0);
      if (lws_write(wsi, reinterpret_cast<unsigned char*>(&s->body_[LWS_PRE]), size,
                    LWS_WRITE_HTTP_FINAL) < static_cast<int>(size)) {
        PostResult failed;
        failed.why = failed.kind = "cannot send the request";
        s->Finish(failed);
        return -1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
      // A receiver's redirect is not followed: the credentials would go
      // wherever it points.
      if (!s) return -1;
      s->status_ = lws_http_client_http_response(wsi);
      s->location_ = Reason(in);
      s->Release(wsi);  // closed by the library when this returns -1
      s->FinishAnswered();
      return -1;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP:
      if (!s) return -1;
      s->status_ = lws_http_client_http_response(wsi);
      // Success needs nothing of the body; a failure's first line is kept
      // for the log.
      if (ClassifyStatus(s->status_) == PostResult::kSuccess) s->FinishAnswered();
      return 0;
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP: {
      char buffer[LWS_PRE + 1024];
      char* p = buffer + LWS_PRE;
      int n = static_cast<int>(sizeof buffer - LWS_PRE);
      // Read (and, when nobody waits for it, thrown away) so the
      // connection can end.
      return lws_http_client_read(wsi, &p, &n) < 0 ? -1 : 0;
    }
    case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ:
      if (s && s->answer_.size() < kMaxAnswerKept)
        s->answer_.append(static_cast<const char*>(in),
                          std::min(len, kMaxAnswerKept - s->answer_.size()));
      return 0;
    case LWS_CALLBACK_COMPLETED_CLIENT_HTTP:
      if (s) s->FinishAnswered();
      return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      if (s) {
        PostResult failed;
        if (!s->peer_error_.empty()) {
          // The library's text for it adds nothing but OpenSSL's codes.
          failed.why = s->HandshakeFailure();
          failed.kind = "certificate: " + s->peer_error_;
        } else {
          failed.why = "no answer from " + s->url_.host + ": " + Reason(in);
          failed.kind = "no answer: " + Reason(in);
        }
        s->Release(wsi);  // the library ends it
        s->Finish(failed);
      }
      return 0;
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
    case LWS_CALLBACK_WSI_DESTROY:
      if (s) {
        s->Release(wsi);
        if (s->status_) {
          s->FinishAnswered();
        } else {
          PostResult failed;
          failed.why = failed.kind =
              s->peer_error_.empty()
                  ? "the connection closed before the receiver answered"
                  : s->HandshakeFailure();
          s->Finish(failed);
        }
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace tavrin
