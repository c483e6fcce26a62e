// PushSender.cpp -- remote-write requests, their credentials, and what the
// receiver's answer means.

#include "PushSender.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "Probe.h"

namespace tavrin {

namespace {

// A receiver's answer body matters only for its first line in the log; a
// longer one fails the request like an answer cut short.
constexpr size_t kMaxAnswerBody = 64 * 1024;

// The file is read again at each call, and Post reads it for every request, so a secret changed on
// disk is used from the next post on.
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
  // Tab counts as a control character too. Bytes of 0x80 and above pass.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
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

}  // namespace

// 2xx succeeds. 5xx, 429 and 0 (no status at all) are tried again. Everything else, redirects and
// other 4xx included, is refused.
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
  // Each group of three bytes becomes four characters.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". A 7-byte
  // input therefore gives 8 characters plus 4 for its tail.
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
  // With no line feed, find gives npos and the whole body is taken.
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!secret.empty()) {
    static const char kHidden[] = "[credentials]";
    // The search resumes after the inserted marker, so a secret that occurs inside "[credentials]"
    // cannot be found over and over.
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + sizeof kHidden - 1))
      line.replace(at, secret.size(), kHidden);
  }
  std::string out;
  for (unsigned char c : line) {
    // Stops after 200 characters and adds "...". Non-printable bytes, including bytes of 0x80 and
    // above, show as '?'.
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
  // The URL and CA checks of the HTTP client come first, and then the pairing of the credential
  // flags.
  if (!HttpClient::Check(client, err)) return false;
  HttpUrl url;
  ParseHttpUrl(config.url, client.what, &url, err);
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
  // Basic auth joins user and password with a colon, so a colon in the user would make the split
  // ambiguous.
  if (config.basic_auth_user.find(':') != std::string::npos) {
    *err = "--push.basic-auth-user cannot hold a colon";
    return false;
  }
  // The files are read once here only to fail at start-up when one is missing, empty or, for the
  // token, holds a control character. The secret read is dropped.
  if (!config.basic_auth_password_file.empty() &&
      !ReadSecret(config.basic_auth_password_file, &secret, err))
    return false;
  if (!config.bearer_token_file.empty() && !ReadBearerToken(config.bearer_token_file, &secret, err))
    return false;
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
  // The headers the remote-write receiver expects for a snappy-compressed protobuf body.
  c.user_agent = config.user_agent;
  c.timeout = config.timeout;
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
  // credentials is what FirstLine masks in the receiver's answer: the raw token, or the Base64 of
  // "user:password" that was sent.
  std::string secret, err, credentials;
  bool ok = true;
  if (!config_.bearer_token_file.empty()) {
    ok = ReadBearerToken(config_.bearer_token_file, &secret, &err);
    credentials = secret;
    headers.emplace_back("Authorization", "Bearer " + secret);
  } else if (!config_.basic_auth_user.empty()) {
    ok = ReadSecret(config_.basic_auth_password_file, &secret, &err);
    credentials = Base64(config_.basic_auth_user + ":" + secret);
    headers.emplace_back("Authorization", "Basic " + credentials);
  }
  if (!ok) {
    // Told from the loop like any other outcome, never from inside Post.
    headers.clear();
    client_.Send("", "", {}, "", [done, err](const HttpAnswer&) {
      // Both the reason and the kind carry the error from reading the file. status stays as
      // PostResult makes it.
      PostResult failed;
      failed.why = failed.kind = err;
      done(failed);
    });
    return;
  }
  // The request goes to the path of the configured URL. The callback captures this to turn the
  // answer into a PostResult.
  client_.Send("POST", client_.url().path, headers, body,
               [this, done, credentials](const HttpAnswer& a) { done(Outcome(a, credentials)); });
}

PostResult PushSender::Outcome(const HttpAnswer& a, const std::string& credentials) const {
  PostResult r;
  r.status = a.status;
  // A 2xx that was not marked answered still counts as success, because it falls through to
  // ClassifyStatus.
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
  // A redirect is refused and shows its Location, capped at 200 printable characters, instead of
  // the body.
  if (a.status >= 300 && a.status < 400 && !location.empty()) {
    r.why += " (a redirect to " + Printable(location.data(), location.size(), 200) +
             ", not followed)";
  } else {
    std::string line = FirstLine(a.body, credentials);
    if (!line.empty()) r.why += ": " + line;
  }
  // Retry-After is read only on 429 and 503. A negative result from ParseRetryAfter marks the
  // header as ignored.
  if (a.status == 429 || a.status == 503) {
    std::string value = a.Header("retry-after");
    if (!value.empty()) {
      r.retry_after = ParseRetryAfter(value, time(nullptr));
      r.retry_after_ignored = r.retry_after < 0;
    }
  }
  return r;
}

}  // namespace tavrin
