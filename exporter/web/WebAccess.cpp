// WebAccess.cpp -- loading, watching and applying the web configuration.

#include "web/WebAccess.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Loop.h"
#include "web/Tls.h"

namespace tavrin {

namespace {

// Every message is one line on standard error with a fixed prefix, so a reason built from file
// contents stays on one line.
void Log(const std::string& line) { fprintf(stderr, "tavrin-exporter: %s\n", line.c_str()); }

// Describes a file by device, inode, size and modification time in nanoseconds, after its path.
// Replacing a file by rename changes the inode, and an edit in place changes the size or the time,
// so either shows in the signature. A file that cannot be stat'ed gives "path:missing;" instead,
// which also differs from any present state.
std::string FileStamp(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return path + ":missing;";
  char stamp[160];
  snprintf(stamp, sizeof stamp, ":%llu:%llu:%lld:%ld;", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
           static_cast<long>(st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec));
  return path + stamp;
}

}  // namespace

// The library passes the address of timer_.sul. Because sul is Timer's first member, that address
// is the Timer itself, and self leads back to this object.
void WebAccess::OnTimer(lws_sorted_usec_list_t* sul) {
  reinterpret_cast<Timer*>(sul)->self->Poll();
}

// The whole file is read before parsing, so Signature sees exactly the bytes that were parsed. The
// size limit is checked after reading. CheckTls runs only when TLS is asked for, and it uses a
// scratch context, so a bad certificate or key fails here and not half way through ApplyTls.
bool WebAccess::Read(WebConfig* config, std::string* text, std::string* err) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    *err = "cannot read the web configuration " + path_;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  if (in.bad() || text->size() > kMaxWebConfigSize) {
    *err = "cannot read the web configuration " + path_;
    return false;
  }
  std::string why;
  if (!ParseWebConfig(*text, dir_, config, &why)) {
    *err = "web configuration " + path_ + ": " + why;
    return false;
  }
  if (config->tls && !CheckTls(*config, &why)) {
    *err = "web configuration " + path_ + ": " + why;
    return false;
  }
  return true;
}

// The files named by the configuration are stamped only when the parse succeeded and TLS is on. A
// broken file's signature therefore depends on its own stamp and text alone.
std::string WebAccess::Signature(const std::string& text, const WebConfig* parsed) const {
  std::string s = FileStamp(path_) + text;
  if (parsed && parsed->tls) {
    s += FileStamp(parsed->cert_file) + FileStamp(parsed->key_file);
    if (!parsed->client_ca_file.empty()) s += FileStamp(parsed->client_ca_file);
  }
  return s;
}

bool WebAccess::Load(const std::string& path, std::string* err) {
  path_ = path;
  size_t slash = path.rfind('/');
  // For example, "/etc/tavrin/web.yml" gives "/etc/tavrin", "web.yml" gives "." and "/web.yml"
  // gives "/".
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string text;
  WebConfig config;
  if (!Read(&config, &text, err)) return false;
  // config_, the users and the signature change only after Read succeeds. A failed Load leaves
  // them at their previous values.
  config_ = config;
  auth_.SetUsers(config_.users);
  signature_ = Signature(text, &config_);
  return true;
}

void WebAccess::Configure(struct lws_context_creation_info* info) const {
  if (!config_.tls) return;
  // The vhost gets an SSL_CTX without certificate; TakeSslCtx fills it.
  info->options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_CREATE_VHOST_SSL_CTX;
  // HTTP/1.1 only, as over plain HTTP: the probe answers, the dashboard's
  // websocket upgrade and the header limits are the same on both.
  info->alpn = "http/1.1";
}

bool WebAccess::TakeSslCtx(SSL_CTX* ctx) {
  if (!config_.tls) return true;
  // The pointer is kept so that Poll can put later configurations into the same context.
  ssl_ctx_ = ctx;
  std::string err;
  if (!ApplyTls(ctx, config_, &err)) {
    Log(err);
    return false;
  }
  return true;
}

void WebAccess::Watch(struct lws_context* context) {
  if (path_.empty()) return;
  context_ = context;
  timer_.self = this;
  // The first look comes one full period after Watch, because Load has just read the file.
  lws_sul_schedule(context_, 0, &timer_.sul, OnTimer, kWebConfigPollSeconds * LWS_US_PER_SEC);
}

void WebAccess::Stop() {
  if (context_) lws_sul_cancel(&timer_.sul);
  context_ = nullptr;
}

void WebAccess::Poll() {
  // Rescheduling comes first, so every early return below still leaves the next poll planned.
  lws_sul_schedule(context_, 0, &timer_.sul, OnTimer, kWebConfigPollSeconds * LWS_US_PER_SEC);
  std::string text, err;
  WebConfig config;
  bool ok = Read(&config, &text, &err);
  // A file that stays the same is read but not applied or logged again.
  std::string signature = Signature(text, ok ? &config : nullptr);
  if (signature == signature_) return;
  // The signature is taken even when the file is refused. A bad file is then logged once, not
  // every five seconds, until it or a file it names changes again.
  signature_ = signature;
  OwnMetrics& m = g_loop->metrics;
  // The metric stays 0 on each refused path below and becomes 1 only when the new configuration is
  // taken.
  m.web_config_ok.Set(0);
  if (!ok) {
    Log(err + "; keeping the last good configuration");
    return;
  }
  if (config.tls != config_.tls) {
    Log("web configuration " + path_ + ": turning TLS " + (config.tls ? "on" : "off") +
        " needs a restart; keeping the last good configuration");
    return;
  }
  if (config.tls && ssl_ctx_ && !ApplyTls(ssl_ctx_, config, &err)) {
    Log("web configuration " + path_ + ": " + err + "; keeping the last good configuration");
    // A failed ApplyTls may leave the live context half changed, so the last good configuration is
    // put back into it.
    ApplyTls(ssl_ctx_, config_, &err);
    return;
  }
  m.web_config_ok.Set(1);
  // config_ and the users change only after TLS has been applied, so the certificate and the
  // passwords in force always come from the same file.
  config_ = config;
  auth_.SetUsers(config_.users);
  Log("web configuration " + path_ + " loaded again (" + std::to_string(config_.users.size()) +
      " users, TLS " + (config_.tls ? "on" : "off") + ")");
}

Authenticator::Verdict WebAccess::Authorized(struct lws* wsi) {
  if (!auth_.enabled()) return Authenticator::kAllowed;
  std::string value;
  int length = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
  // A missing header, or one of 1024 bytes or more, leaves value empty for the Check call. The
  // copy needs room for a terminating NUL, hence length + 1. The string is then cut to the count
  // copied, or to empty when the copy fails.
  if (length > 0 && length < 1024) {
    value.resize(static_cast<size_t>(length) + 1);
    int n = lws_hdr_copy(wsi, &value[0], length + 1, WSI_TOKEN_HTTP_AUTHORIZATION);
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return auth_.Check(value, Now());
}

}  // namespace tavrin
