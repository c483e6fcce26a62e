// exporter_web_config_fuzz.cpp -- the web configuration file and the basic
// Authorization header, both read from bytes an operator or a client wrote.
//
// An accepted file serves TLS only with a certificate and a key, asks for
// client certificates only with a CA, names TLS versions from 1.0 to 1.3, and
// holds only bcrypt hashes under user names without ':'; a refused one has a
// one-line reason of bounded length. Nothing crashes, however deep or large.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "web/Auth.h"
#include "web/WebConfig.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tavrin::WebConfig config;
  std::string err;
  if (tavrin::ParseWebConfig(text, "/etc/tavrin", &config, &err)) {
    FUZZ_CHECK(err.empty());
    if (config.tls) {
      FUZZ_CHECK(!config.cert_file.empty() && !config.key_file.empty());
      FUZZ_CHECK((config.client_auth == tavrin::WebConfig::kNoClientCert) ==
                 config.client_ca_file.empty());
    } else {
      FUZZ_CHECK(config.cert_file.empty() && config.key_file.empty());
    }
    FUZZ_CHECK(config.min_version >= 0x0301 && config.min_version <= 0x0304);
    FUZZ_CHECK(config.max_version == 0 || config.max_version >= config.min_version);
    for (const auto& user : config.users) {
      FUZZ_CHECK(!user.first.empty() && user.first.find(':') == std::string::npos);
      FUZZ_CHECK(tavrin::IsBcryptHash(user.second));
    }
  } else {
    FUZZ_CHECK(!err.empty() && err.size() < 400);
    FUZZ_CHECK(err.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }

  std::string user, password;
  if (tavrin::ParseBasicAuth(text, &user, &password)) {
    FUZZ_CHECK(user.find(':') == std::string::npos);
    FUZZ_CHECK(user.size() + password.size() < text.size());
  }
  return 0;
}
