// WebAccess.h -- who may use the exporter's port: the web configuration
// file in force, read again when it or a file it names changes, the TLS
// settings of the listening vhost, and each request's basic authentication.
//
// Without --web.config.file nothing here is used: plain HTTP, no password.
// A file that cannot be read or is wrong at start is an error (exit 1); at a
// later reload the last good configuration stays and the log says why.
// Turning TLS on or off needs a restart (the listening socket is made for
// one or the other); everything else takes effect for the next connection.

#ifndef TAVRIN_EXPORTER_WEB_ACCESS_H
#define TAVRIN_EXPORTER_WEB_ACCESS_H

#include <libwebsockets.h>

#include <string>

#include "web/Auth.h"
#include "web/WebConfig.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin {

// How often the file and the files it names are looked at, in seconds.
constexpr int kWebConfigPollSeconds = 5;

class WebAccess {
 public:
  // Reads the file at start; false with *err when it cannot be used.
  bool Load(const std::string& path, std::string* err);
  bool tls() const { return config_.tls; }

  // The context's TLS options, when the file asks for TLS.
  void Configure(struct lws_context_creation_info* info) const;
  // Starts watching the file (after the context exists).
  void Watch(struct lws_context* context);
  void Stop();
  // The vhost's SSL_CTX, handed over by the library at its creation; false
  // when the settings cannot be put into it.
  bool TakeSslCtx(SSL_CTX* ctx);

  // Whether the request on wsi carries a valid user and password (always
  // allowed without users); kBusy when it could not be checked now.
  Authenticator::Verdict Authorized(struct lws* wsi);

  // Looks at the file now (the watch timer's work).
  void Poll();

 private:
  // What the configuration and the files it names look like now: when this
  // changes, the file is read again.
  std::string Signature(const std::string& text, const WebConfig* parsed) const;
  bool Read(WebConfig* config, std::string* text, std::string* err) const;
  static void OnTimer(lws_sorted_usec_list_t* sul);

  struct Timer {
    lws_sorted_usec_list_t sul;  // first, so the library's pointer is ours
    WebAccess* self;
  } timer_{};
  std::string path_, dir_;
  std::string signature_;
  WebConfig config_;
  Authenticator auth_;
  SSL_CTX* ssl_ctx_ = nullptr;
  struct lws_context* context_ = nullptr;
};

}  // namespace tavrin

#endif
