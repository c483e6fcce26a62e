// PushSender.cpp -- remote-write requests, their credentials, and what the
// receiver's answer means.

#include "push/PushSender.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "net/Credentials.h"
#include "probe/Probe.h"

namespace tavrin {

namespace {

// A receiver's answer body matters only for its first line in the log; a
// longer one fails the request like an answer cut short.
constexpr size_t kMaxAnswerBody = 64 * 1024;

}  // namespace

PostResult::Outcome ClassifyStatus(long status) {
  // For example, 302 and 404 are refused, while 0, 429 and 503 are retried.
  if (status >= 200 && status < 300) return PostResult::kSuccess;
  if (status >= 500 || status == 429 || status == 0) return PostResult::kRetry;
  return PostResult::kRefused;
}

std::string FirstLine(const std::string& body, const std::string& secret) {
  // With no '\n', find returns npos and the whole body is kept.
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!secret.empty()) {
    static const char kHidden[] = "[credentials]";
    // The search resumes past the 13 characters of "[credentials]", so a replacement is never
    // scanned again.
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + sizeof kHidden - 1))
      line.replace(at, secret.size(), kHidden);
  }
  std::string out;
  // At most 200 characters are kept, then "..." is added: a 5000-byte body gives 203. Bytes
  // outside printable ASCII become '?'.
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
  HttpClientConfig client;
  client.url = config.url;
  client.ca_file = config.ca_file;
  client.what = "--push.url";
  if (!HttpClient::Check(client, err)) return false;
  HttpUrl url;
  ParseHttpUrl(config.url, client.what, &url, err);
  if (!CheckCredentials(Credentials{config.basic_auth_user, config.basic_auth_password_file,
                                    config.bearer_token_file},
                        "--push.", err))
    return false;
  // url.tls comes from the URL parsed above; a CA file only applies to TLS.
  if (!config.ca_file.empty() && !url.tls) {
    *err = "--push.ca-file is for https:// URLs";
    return false;
  }
  return true;
}

namespace {

HttpClientConfig ClientConfig(const PushSenderConfig& config) {
  HttpClientConfig c;
  c.url = config.url;
  c.ca_file = config.ca_file;
  c.user_agent = config.user_agent;
  c.timeout = config.timeout;
  // An answer body larger than this fails the request.
  c.max_body = kMaxAnswerBody;
  c.what = "--push.url";
  return c;
}

}  // namespace

PushSender::PushSender(const PushSenderConfig& config)
    : config_(config), client_(ClientConfig(config)) {}

void PushSender::Post(const std::string& body, std::function<void(const PostResult&)> done) {
  HttpHeaders headers = {{"Content-Type", "application/x-protobuf"},
                         {"Content-Encoding", "snappy"},
                         {"X-Prometheus-Remote-Write-Version", "0.1.0"}};
  std::string value, credentials, err;
  // The files are read on every Post. credentials receives the secret text, so that Outcome can
  // mask it in a quoted body.
  bool ok = AuthorizationValue(Credentials{config_.basic_auth_user, config_.basic_auth_password_file,
                                           config_.bearer_token_file},
                               &value, &credentials, &err);
  if (!value.empty()) headers.emplace_back("Authorization", value);
  if (!ok) {
    // Told from the loop like any other outcome, never from inside Post.
    headers.clear();
    // An empty request is sent only to get the failure reported from the loop later. why and kind
    // both carry the credential error.
    client_.Send("", "", {}, "", [done, err](const HttpAnswer&) {
      PostResult failed;
      failed.why = failed.kind = err;
      done(failed);
    });
    return;
  }
  client_.Send("POST", client_.url().path, headers, body,
               [this, done, credentials](const HttpAnswer& a) { done(Outcome(a, credentials)); });
}

PostResult PushSender::Outcome(const HttpAnswer& a, const std::string& credentials) const {
  PostResult r;
  r.status = a.status;
  // A 2xx counts as taken even when its body was cut short.
  if (!a.answered && !(a.status >= 200 && a.status < 300)) {
    // No answer, or one that is not HTTP: the receiver may not have taken
    // the request, so it is tried again. (A 2xx whose body never came
    // whole was taken all the same.)
    r.status = 0;
    r.outcome = PostResult::kRetry;
    r.why = a.why;
    r.kind = a.kind;
    return r;
  }
  r.outcome = ClassifyStatus(a.status);
  if (r.outcome == PostResult::kSuccess) return r;
  r.why = "the receiver answered " + std::to_string(a.status);
  r.kind = "status " + std::to_string(a.status);
  std::string location = a.Header("location");
  // For a redirect, its Location is shown instead of the body.
  if (a.status >= 300 && a.status < 400 && !location.empty()) {
    r.why += " (a redirect to " + Printable(location.data(), location.size(), 200) +
             ", not followed)";
  } else {
    std::string line = FirstLine(a.body, credentials);
    if (!line.empty()) r.why += ": " + line;
  }
  if (a.status == 429 || a.status == 503) {
    // Retry-After is read only for 429 and 503, with the current time given. A negative result
    // marks the header as ignored.
    std::string value = a.Header("retry-after");
    if (!value.empty()) {
      r.retry_after = ParseRetryAfter(value, time(nullptr));
      r.retry_after_ignored = r.retry_after < 0;
    }
  }
  return r;
}

}  // namespace tavrin
