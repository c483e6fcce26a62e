// HttpClient.h -- HTTP/1.1 requests to one server, on the loop, over one
// kept connection.
//
// The connection is a libwebsockets raw client socket on the one event loop
// (the name is resolved by the Resolver's threads, so nothing blocks), and
// the HTTP on it is ours (HttpCodec): libwebsockets 4.1's own HTTP client
// reads a chunk size into a signed 32-bit int, takes an interim answer for
// the final one and reads the status with atoi, and it closes the
// connection after every request. TLS is OpenSSL over memory BIOs on that
// raw socket, so that a new connection can resume the session of the one
// before (TLS 1.3 tickets, TLS 1.2 session ids), which libwebsockets 4.1
// gives no way to ask for.
//
// One request at a time. The connection stays open after an answer that
// allows it and carries the next request; a new one is opened only when the
// server closed it, an error ended it, or it idled longer than
// idle_timeout. A request that finds its kept connection closed by the
// server before any byte of an answer came is sent once more on a new
// connection: a server closes an idle connection only between requests, so
// that request was never taken. https is always verified: the chain against
// the CA file, or the system's CA directory by hash, and the server's name
// (or IP address) against its certificate. Redirects are answers like any
// other: never followed.

#ifndef TAVRIN_EXPORTER_HTTP_CLIENT_H
#define TAVRIN_EXPORTER_HTTP_CLIENT_H

#include <libwebsockets.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/ConnectionOwner.h"
#include "net/HttpCodec.h"
#include "net/Resolver.h"
#include "net/Target.h"

namespace tavrin {

// A server's URL, taken apart.
struct HttpUrl {
  bool tls = false;   // https
  Target server;      // host and port (80 or 443 when the URL gives none)
  std::string host;   // the Host header: host, and :port when not the scheme's own
  std::string path;   // path and query, at least "/"
};

// Parses an http:// or https:// URL; refuses user info (credentials go in
// files), an empty host, an IPv6 address without brackets, and bytes that
// cannot go into a request line. On failure says why in one line that
// starts with what (the flag's name, e.g. "--push.url").
bool ParseHttpUrl(const std::string& url, const std::string& what, HttpUrl* out,
                  std::string* err);

struct HttpClientConfig {
  std::string url;        // http(s)://HOST[:PORT][/PATH]; HOST may be a name or an IP literal
  std::string ca_file;    // https: verify against it; empty: the system's CA directory
  std::string user_agent;
  double timeout = 30;    // seconds for one request, connecting to the answer's last byte
  size_t max_body = 1 << 20;  // a longer answer body fails the request
  std::string what;       // how log lines and errors name it, e.g. "--push.url"
  double idle_timeout = 90;   // seconds a kept connection may idle before we close it
};

// The outcome of one request.
struct HttpAnswer {
  bool answered = false;  // a whole, well-formed final answer came
  int status = 0;
  HttpHeaders headers;    // names lower-case, in the order they came
  std::string body;       // chunked decoding undone
  std::string why, kind;  // when not answered: a log line, and its stable kind
  bool reused = false;    // it went over a connection that had carried an answer before

  // The value of a header (the first of that name), or empty.
  std::string Header(const std::string& lower_name) const;
};

// What the client did, for its owner's /metrics.
struct HttpClientStats {
  uint64_t connections = 0;  // connections opened
  uint64_t tls_resumed = 0;  // of them, TLS sessions resumed
  uint64_t resent = 0;       // requests sent again after a kept connection closed
};

class HttpClient : public ConnectionOwner, public Resolver::Owner {
 public:
  // On the running loop (g_loop). Several may exist at once.
  explicit HttpClient(const HttpClientConfig& config);
  ~HttpClient() override;  // gives up a request in flight (done is not called) and the connection
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks that the URL and the CA file can be used; says why not.
  static bool Check(const HttpClientConfig& config, std::string* err);

  // False when the client could not be set up (the log says why).
  bool ready() const { return ready_; }
  bool busy() const { return done_ != nullptr; }
  const HttpUrl& url() const { return url_; }
  const HttpClientStats& stats() const { return stats_; }

  // Sends one request (Host, User-Agent and Content-Length are added); done
  // is called once, from a later pass of the loop, never from inside this
  // call. Only when not busy().
  void Send(const std::string& method, const std::string& target /* path?query */,
            const HttpHeaders& headers, const std::string& body,
            std::function<void(const HttpAnswer&)> done);
  // Gives up the request in flight; done is not called.
  void Cancel();

 private:
  struct Timer {
    lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
    HttpClient* self;
  };
  enum Conn { kNone, kResolving, kConnecting, kOpen };

  int Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) override;
  void Gone(enum lws_callback_reasons reason, const std::string& why) override;
  void Resolved(const Resolver::Result& result) override;
  void Open();
  void Connect(const Address& address);
  void Connected();
  void Received(const char* data, size_t len);
  void Feed(const char* data, size_t len);
  void PeerClosed(const std::string& reason);
  void Writable();
  void StartRequest();
  bool PumpTls();
  void DrainTls();
  void CloseConnection();
  void Fail(const std::string& why, const std::string& kind);
  void Answered();
  void Finish(HttpAnswer answer);
  std::string TlsFailure() const;
  static void OnDeadline(lws_sorted_usec_list_t* sul);
  static void OnDone(lws_sorted_usec_list_t* sul);
  static void OnIdle(lws_sorted_usec_list_t* sul);
  static int NewSession(struct ssl_st* ssl, struct ssl_session_st* session);
  static int Verify(int preverify_ok, struct x509_store_ctx_st* ctx);
  struct ssl_ctx_st* NewTlsContext() const;

  HttpClientConfig config_;
  HttpUrl url_;
  bool ready_ = false;
  HttpClientStats stats_;

  // The connection.
  Conn conn_ = kNone;
  uint64_t ticket_ = 0;              // the resolver's, while resolving
  struct ssl_ctx_st* ssl_ctx_ = nullptr;     // https only
  struct ssl_st* ssl_ = nullptr;             // the connection's, https only
  struct ssl_session_st* session_ = nullptr; // the last one the server gave, to resume
  bool handshaken_ = false;
  std::string peer_error_;           // why the server's certificate was refused
  std::string out_;                  // bytes for the socket, already encrypted
  size_t answers_ = 0;               // answers this connection carried

  // The request in flight.
  std::string request_;              // head and body, as sent
  bool resent_ = false;
  bool head_request_ = false;
  AnswerParser parser_;
  HttpAnswer answer_;                // once finished, until done is called
  std::function<void(const HttpAnswer&)> done_;
  bool finishing_ = false;
  Timer deadline_{}, finished_{}, idle_{};
};

}  // namespace tavrin

#endif
