// PushSender.h -- the remote-write requests of push mode.
//
// One HttpClient to the receiver, on the one event loop, kept open across
// pushes. A request carries the credentials read from their files that
// moment, so a changed file needs no restart and a secret never appears on
// a command line; what the receiver answered is told as a PostResult: taken,
// worth another try (and when, if it said), or refused for good.

#ifndef TAVRIN_EXPORTER_PUSH_SENDER_H
#define TAVRIN_EXPORTER_PUSH_SENDER_H

#include <cstdint>
#include <functional>
#include <string>

#include "net/Credentials.h"
#include "net/HttpClient.h"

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
  // "no answer: ...". The log says a failure again only when this changes.
  std::string kind;
  // The wait a 429 or 503 asked for in Retry-After, in seconds; -1 when it
  // asked for none, or in a form that is not valid (retry_after_ignored).
  double retry_after = -1;
  bool retry_after_ignored = false;
};

// What an answer's status means: 2xx success; 5xx, 429 and no answer are
// worth another try; any other status means the receiver will never take
// the request.
PostResult::Outcome ClassifyStatus(long status);

// The first line of an answer's body, printable and cut short, for a log
// line; every occurrence of secret in it (a receiver may quote the
// credentials it refused) is replaced by "[credentials]".
std::string FirstLine(const std::string& body, const std::string& secret = "");

class PushSender {
 public:
  // On the running loop (g_loop).
  explicit PushSender(const PushSenderConfig& config);
  ~PushSender() = default;  // gives up a request in flight, without telling anyone

  // Checks that the URL and the credential files can be used; says why not.
  static bool Check(const PushSenderConfig& config, std::string* err);

  // False when the client could not be set up (the log says why).
  bool ready() const { return client_.ready(); }
  bool busy() const { return client_.busy(); }
  const HttpClientStats& stats() const { return client_.stats(); }

  // Posts one snappy-compressed WriteRequest; done is called once, from a
  // later pass of the loop, with the outcome. Only when not busy().
  void Post(const std::string& body, std::function<void(const PostResult&)> done);

 private:
  PostResult Outcome(const HttpAnswer& answer, const std::string& credentials) const;

  PushSenderConfig config_;
  HttpClient client_;
};

}  // namespace tavrin

#endif
