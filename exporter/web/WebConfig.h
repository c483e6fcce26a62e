// WebConfig.h -- the web configuration file (--web.config.file): TLS and
// basic-auth users, in the format every Prometheus exporter reads.
//
//   tls_server_config:
//     cert_file: server.crt
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert, VerifyClientCertIfGiven
//     client_ca_file: ca.crt
//     min_version: TLS12                              # TLS10 .. TLS13
//     max_version: TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...                          # bcrypt hash
//
// Reading is pure: text in, a checked configuration or a one-line reason
// out, so the unit tests and a fuzz target call it directly. Relative file
// names are taken from the configuration file's own directory.

#ifndef TAVRIN_EXPORTER_WEB_CONFIG_H
#define TAVRIN_EXPORTER_WEB_CONFIG_H

#include <map>
#include <string>

namespace tavrin {

// The largest configuration file read; a real one is a few hundred bytes.
constexpr size_t kMaxWebConfigSize = 1 << 20;

struct WebConfig {
  enum ClientAuth { kNoClientCert, kVerifyClientCertIfGiven, kRequireAndVerifyClientCert };
  bool tls = false;  // serve HTTPS
  std::string cert_file, key_file, client_ca_file;
  ClientAuth client_auth = kNoClientCert;
  int min_version = 0x0303;  // TLS 1.2, as the protocol's version numbers
  int max_version = 0;       // 0: the newest the library knows
  std::map<std::string, std::string> users;  // user name -> bcrypt hash

  bool operator==(const WebConfig& o) const;
  bool operator!=(const WebConfig& o) const { return !(*this == o); }
};

// Reads text (the file's contents); dir is the file's directory, for
// relative names. On failure returns false and sets *err.
bool ParseWebConfig(const std::string& text, const std::string& dir, WebConfig* config,
                    std::string* err);

// True when hash has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost of
// 04 to 31 and 53 characters of salt and digest.
bool IsBcryptHash(const std::string& hash);

}  // namespace tavrin

#endif
