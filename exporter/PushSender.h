// PushSender.h -- the HTTP client that posts remote-write requests.
//
// libcurl, on the pusher's own thread (a POST may block that thread, never
// the loop). One connection is kept open between requests. https is always
// verified: against the system's CA store, or against the CA file given.
// Credentials are read from their files for every request, so a changed
// file needs no restart and a secret never appears on a command line.

#ifndef TAVRIN_EXPORTER_PUSH_SENDER_H
#define TAVRIN_EXPORTER_PUSH_SENDER_H

#include <atomic>
#include <string>

namespace tavrin {

struct PushSenderConfig {
  std::string url;
  std::string ca_file;
  std::string basic_auth_user;
  std::string basic_auth_password_file;
  std::string bearer_token_file;
  std::string user_agent;
  double timeout = 30;  // seconds, for a whole request
};

struct PostResult {
  enum Outcome { kSuccess, kRetry, kRefused } outcome = kRetry;
  long status = 0;   // the HTTP status, 0 when no answer came
  std::string why;   // one line, for the log: what went wrong
  // What went wrong, without what changes from one try to the next (the
  // receiver's text may name the connection's port): "status 400",
  // "curl 7". The log says a failure again only when this changes.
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
  // abort: while true, a request in flight is given up within about a second.
  PushSender(const PushSenderConfig& config, const std::atomic<bool>* abort);
  ~PushSender();
  PushSender(const PushSender&) = delete;
  PushSender& operator=(const PushSender&) = delete;

  // Checks that the URL and the credential files can be used; says why not.
  static bool Check(const PushSenderConfig& config, std::string* err);

  // Posts one snappy-compressed WriteRequest; blocks until it is answered,
  // fails or is aborted.
  PostResult Post(const std::string& body);

 private:
  PushSenderConfig config_;
  const std::atomic<bool>* abort_;
  void* curl_ = nullptr;  // CURL*
};

}  // namespace tavrin

#endif
