// Tls.h -- the TLS settings of the web configuration put into OpenSSL.
//
// libwebsockets creates the listening vhost's SSL_CTX and hands it over
// (LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS); from then on the
// exporter sets the certificate, the key, the client-certificate policy and
// the protocol versions on it itself, at start and at every reload. Each new
// connection takes what the SSL_CTX holds at its accept, so a rotated
// certificate serves the next connection without a restart.

#ifndef TAVRIN_EXPORTER_TLS_H
#define TAVRIN_EXPORTER_TLS_H

#include <string>

#include "web/WebConfig.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavrin {

// Checks that config's files load and fit together, on a scratch SSL_CTX.
bool CheckTls(const WebConfig& config, std::string* err);

// Puts config into ctx. Call CheckTls first: a failure here may leave ctx
// half changed.
bool ApplyTls(SSL_CTX* ctx, const WebConfig& config, std::string* err);

}  // namespace tavrin

#endif
