// Tls.cpp -- certificate, key, client CA and versions on an SSL_CTX.

#include "web/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tavrin {

namespace {

// Takes the earliest error in the thread's OpenSSL queue and clears the rest, so the next failure
// does not report a stale one. Gives "unknown error" when the queue is empty.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

// The key is loaded after the chain, so OpenSSL can match it against the certificate. On the first
// failure the function returns false with *err set and leaves ctx partly configured.
bool ApplyTls(SSL_CTX* ctx, const WebConfig& c, std::string* err) {
  // Clears old errors so that OpenSslError reports this call's failure.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, c.cert_file.c_str()) != 1) {
    *err = "cannot load the certificate " + c.cert_file + ": " + OpenSslError();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, c.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A key mismatch gets a plain message instead of OpenSSL's text.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      *err = "the key " + c.key_file + " does not belong to the certificate " + c.cert_file;
      ERR_clear_error();
    } else {
      *err = "cannot load the key " + c.key_file + ": " + OpenSslError();
    }
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *err = "the key " + c.key_file + " does not belong to the certificate " + c.cert_file;
    ERR_clear_error();
    return false;
  }
  int mode = SSL_VERIFY_NONE;
  if (c.client_auth != WebConfig::kNoClientCert) {
    // The store verifies client chains and names gives the CA list offered to clients. The store
    // is freed here on failure; after SSL_CTX_set_cert_store the context owns it.
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, c.client_ca_file.c_str()) != 1) {
      X509_STORE_free(store);
      *err = "cannot load the client CA " + c.client_ca_file + ": " + OpenSslError();
      return false;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.client_ca_file.c_str());
    if (!names) {
      X509_STORE_free(store);
      *err = "no certificate in the client CA " + c.client_ca_file;
      ERR_clear_error();
      return false;
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_client_CA_list(ctx, names);
    mode = SSL_VERIFY_PEER;
    // Without this flag a client may send no certificate, but one that is sent is still verified.
    if (c.client_auth == WebConfig::kRequireAndVerifyClientCert)
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else {
    // With no client certificates, clients are offered an empty CA list.
    SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  }
  // The library's own verify callback (if any) stays; it only passes
  // OpenSSL's verdict on.
  SSL_CTX_set_verify(ctx, mode, SSL_CTX_get_verify_callback(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, c.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, c.max_version) != 1) {
    *err = "the TLS versions cannot be set: " + OpenSslError();
    return false;
  }
  // No resumed sessions: every connection is checked against the settings
  // of the moment, so a removed client CA takes effect at once.
  static const unsigned char kContext[] = "tavrin-exporter";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return true;
}

// Checks a configuration on a context of its own, which is freed whether ApplyTls succeeds or not.
bool CheckTls(const WebConfig& c, std::string* err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *err = "cannot create a TLS context: " + OpenSslError();
    return false;
  }
  bool ok = ApplyTls(ctx, c, err);
  SSL_CTX_free(ctx);
  return ok;
}

}  // namespace tavrin
