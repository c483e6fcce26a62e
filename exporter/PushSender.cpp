// PushSender.cpp -- remote-write requests over HTTP(S) with libcurl.

#include "PushSender.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <fstream>
#include <sstream>

namespace tavrin {

namespace {

// libcurl is loaded when push mode starts, not with the exporter: it and the
// libraries it pulls in (GnuTLS, Kerberos, LDAP, SSH, ...) would cost every
// exporter that never pushes several MiB of resident memory.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  std::string error;  // why it could not be loaded; empty when it was
};

template <typename F>
bool Symbol(void* library, const char* name, F* f, std::string* error) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  if (!*f && error->empty()) *error = std::string("libcurl.so.4 has no ") + name;
  return *f != nullptr;
}

// Loaded once, on first use (from whichever thread; a static's
// initialisation is thread-safe), initialised once, never unloaded.
const CurlApi& Curl() {
  static const CurlApi api = [] {
    CurlApi a{};
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      a.error = std::string("cannot load libcurl (package libcurl4): ") + (why ? why : "");
      return a;
    }
    Symbol(library, "curl_global_init", &a.global_init, &a.error);
    Symbol(library, "curl_easy_init", &a.easy_init, &a.error);
    Symbol(library, "curl_easy_cleanup", &a.easy_cleanup, &a.error);
    Symbol(library, "curl_easy_reset", &a.easy_reset, &a.error);
    Symbol(library, "curl_easy_setopt", &a.easy_setopt, &a.error);
    Symbol(library, "curl_easy_perform", &a.easy_perform, &a.error);
    Symbol(library, "curl_easy_getinfo", &a.easy_getinfo, &a.error);
    Symbol(library, "curl_easy_strerror", &a.easy_strerror, &a.error);
    Symbol(library, "curl_slist_append", &a.slist_append, &a.error);
    Symbol(library, "curl_slist_free_all", &a.slist_free_all, &a.error);
    if (a.error.empty() && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      a.error = "cannot initialise libcurl";
    return a;
  }();
  return api;
}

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

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  std::string* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Only the first line goes to the log; keep a little of it.
  if (body->size() < 1024) body->append(data, std::min(n, 1024 - body->size()));
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const std::atomic<bool>* abort = static_cast<const std::atomic<bool>*>(user);
  return abort && abort->load() ? 1 : 0;
}

}  // namespace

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
  if (config.url.compare(0, 7, "http://") != 0 && config.url.compare(0, 8, "https://") != 0) {
    *err = "--push.url must start with http:// or https://: " + config.url;
    return false;
  }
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
  if (!config.basic_auth_password_file.empty() &&
      !ReadSecret(config.basic_auth_password_file, &secret, err))
    return false;
  if (!config.bearer_token_file.empty() && !ReadSecret(config.bearer_token_file, &secret, err))
    return false;
  if (!config.ca_file.empty() && !std::ifstream(config.ca_file)) {
    *err = "cannot read " + config.ca_file;
    return false;
  }
  if (!Curl().error.empty()) {
    *err = Curl().error;
    return false;
  }
  return true;
}

PushSender::PushSender(const PushSenderConfig& config, const std::atomic<bool>* abort)
    : config_(config), abort_(abort) {
  if (Curl().error.empty()) curl_ = Curl().easy_init();
}

PushSender::~PushSender() {
  if (curl_) Curl().easy_cleanup(static_cast<CURL*>(curl_));
}

PostResult PushSender::Post(const std::string& body) {
  PostResult result;
  const CurlApi& api = Curl();
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    result.why = result.kind = "cannot make an HTTP client";
    return result;
  }
  std::string secret, err;
  std::string bearer;
  if (!config_.basic_auth_password_file.empty() &&
      !ReadSecret(config_.basic_auth_password_file, &secret, &err)) {
    result.why = result.kind = err;
    return result;
  }
  if (!config_.bearer_token_file.empty() && !ReadSecret(config_.bearer_token_file, &bearer, &err)) {
    result.why = result.kind = err;
    return result;
  }

  api.easy_reset(curl);
  struct curl_slist* headers = nullptr;
  headers = api.slist_append(headers, "Content-Type: application/x-protobuf");
  headers = api.slist_append(headers, "Content-Encoding: snappy");
  headers = api.slist_append(headers, "X-Prometheus-Remote-Write-Version: 0.1.0");
  // No "Expect: 100-continue" round trip before larger bodies, and no
  // Accept header the receiver does not need.
  headers = api.slist_append(headers, "Expect:");
  headers = api.slist_append(headers, "Accept:");
  std::string authorization;
  if (!bearer.empty()) {
    authorization = "Authorization: Bearer " + bearer;
    headers = api.slist_append(headers, authorization.c_str());
  }
  std::string answer;
  api.easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_POST, 1L);
  api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, abort_);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout * 1000));
  // Verification stays on (libcurl's default): peer and host name.
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config_.ca_file.empty()) api.easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
  if (!config_.basic_auth_user.empty()) {
    api.easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api.easy_setopt(curl, CURLOPT_USERNAME, config_.basic_auth_user.c_str());
    api.easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
  }
  char error[CURL_ERROR_SIZE] = "";
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLcode code = api.easy_perform(curl);
  api.slist_free_all(headers);
  // What a receiver could quote back of the credentials it was sent.
  std::string credentials = !bearer.empty() ? bearer
                            : config_.basic_auth_user.empty()
                                ? ""
                                : Base64(config_.basic_auth_user + ":" + secret);
  if (code != CURLE_OK) {
    result.outcome = PostResult::kRetry;
    result.why = error[0] ? error : api.easy_strerror(code);
    result.kind = "curl " + std::to_string(static_cast<int>(code));
    return result;
  }
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.outcome = ClassifyStatus(result.status);
  if (result.outcome != PostResult::kSuccess) {
    result.why = "the receiver answered " + std::to_string(result.status);
    result.kind = "status " + std::to_string(result.status);
    std::string line = FirstLine(answer, credentials);
    if (!line.empty()) result.why += ": " + line;
  }
  return result;
}

}  // namespace tavrin
