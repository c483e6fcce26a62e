// PushSender.h -- the HTTP client that posts remote-write requests.
//
// libwebsockets' own HTTP client, on the one event loop: a request never
// blocks the loop (the receiver's name is resolved by the Resolver's
// threads, the connection and its TLS handshake are driven by the loop),
// and no second HTTP library or TLS library is loaded beside the one the
// exporter already has. One request at a time, each on a connection of its
// own (one a minute: keeping it open between requests would save a
// handshake a minute and hold a connection and its buffers all day).
// https is always verified: the chain against the system's CA store, or
// against the CA file given alone, and the receiver's name (or IP address)
// against the certificate. Credentials are read from their files for every
// request, so a changed file needs no restart and a secret never appears on
// a command line.

#ifndef TAVRIN_EXPORTER_PUSH_SENDER_H
#define TAVRIN_EXPORTER_PUSH_SENDER_H

#include <libwebsockets.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Resolver.h"
#include "Target.h"

namespace tavrin {

// Resolver ids of the push requests carry this bit (probes' ids never do,
// relays' carry kRelayIdBit).
constexpr uint64_t kPushIdBit = uint64_t(1) << 61;

struct PushSenderConfig {
  std::string url;
  std::string ca_file;
  std::string basic_auth_user;
  std::string basic_auth_password_file;
  std::string bearer_token_file;
  std::string user_agent;
  double timeout = 30;  // seconds, for a whole request
};

// A receiver's URL, taken apart.
struct PushUrl {
  bool tls = false;   // https
  Target server;      // host and port (80 or 443 when the URL gives none)
  std::string host;   // the Host header: host, and :port when not the scheme's own
  std::string path;   // path and query, at least "/"
};

// Parses an http:// or https:// URL; refuses user info (credentials go in
// files), a fragment-only or empty host, and bytes that cannot go into a
// request line. On failure says why in one line.
bool ParsePushUrl(const std::string& url, PushUrl* out, std::string* err);

struct PostResult {
  enum Outcome { kSuccess, kRetry, kRefused } outcome = kRetry;
  long status = 0;   // the HTTP status, 0 when no answer came
  std::string why;   // one line, for the log: what went wrong
  // What went wrong, without what changes from one try to the next (the
  // receiver's text may name the connection's port): "status 400",
  // "no answer: ...". The log says a failure again only when this changes.
  std::string kind;
};

// What an answer's status means: 2xx success; 5xx, 429 and no answer are
// worth another try; any other status means the receiver will never take
// the request.
PostResult::Outcome ClassifyStatus(long status);

// The first line of an answer's body, printable and cut short, for a log
// line; every occurrence of secret in it (a receiver may quote the
// credentials it refused) is replaced by "[credentials]".
std::string FirstLine(const std::string& body, const std::string& secret = "");

// RFC 4648 base64, as basic auth sends "user:password".
std::string Base64(const std::string& bytes);

class PushSender {
 public:
  // On the running loop (g_loop). At most one exists at a time.
  explicit PushSender(const PushSenderConfig& config);
  ~PushSender();  // gives up a request in flight, without telling anyone
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;

  // Checks that the URL and the credential files can be used; says why not.
  static bool Check(const PushSenderConfig& config, std::string* err);

  // False when the client could not be set up (the log says why).
  bool ready() const { return vhost_ != nullptr; }
  bool busy() const { return state_ != kIdle; }

  // Posts one snappy-compressed WriteRequest; done is called once, from a
  // later pass of the loop, with the outcome. Only when not busy().
  void Post(const std::string& body, std::function<void(const PostResult&)> done);

  // The library's callbacks, and the resolver's answers.
  static int Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                      size_t len);
  static void Resolved(const Resolver::Result& result);
  // Whether wsi is the connection of the request in flight: the library
  // hands the end of one whose TLS handshake failed to the context's first
  // protocol, which passes it on.
  static bool IsPushConnection(struct lws* wsi);

 private:
  enum State { kIdle, kResolving, kSending, kFinishing };
  struct Timer {
    lws_sorted_usec_list_t sul;  // first: the library's pointer is ours
    PushSender* self;
  };

  void Connect(const Address& address);
  bool Current(struct lws* wsi) const;
  void Finish(PostResult result);
  void FinishAnswered();
  void Detach();
  // The library ends wsi itself: the request lets go of it.
  void Release(struct lws* wsi);
  std::string HandshakeFailure() const;  // for the log, once peer_error_ is set
  bool AppendHeaders(struct lws* wsi, unsigned char** p, unsigned char* end);
  bool CheckPeer(void* x509_store_ctx, int preverify_ok);
  static void OnDeadline(lws_sorted_usec_list_t* sul);
  static void OnDone(lws_sorted_usec_list_t* sul);
  SSL_CTX* NewClientContext() const;

  PushSenderConfig config_;
  PushUrl url_;
  struct lws_vhost* vhost_ = nullptr;
  SSL_CTX* ssl_ctx_ = nullptr;       // https only
  State state_ = kIdle;
  uint64_t seq_ = 0;                 // of the request in flight
  struct lws* wsi_ = nullptr;        // its connection
  std::string body_;                 // LWS_PRE bytes, then the body
  std::string authorization_;        // the header's value, or empty
  std::string credentials_;          // what a receiver could quote back of them
  long status_ = 0;                  // the answer's, once it came
  std::string location_;             // a redirect's target
  std::string peer_error_;           // why the receiver's certificate was refused
  std::string answer_;               // the first KiB of the answer's body
  bool body_sent_ = false;
  PostResult result_;
  std::function<void(const PostResult&)> done_;
  Timer deadline_{}, finished_{};
};

}  // namespace tavrin

#endif
