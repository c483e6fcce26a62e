/*
 * Tests ParseWebConfig and IsBcryptHash directly on texts held in memory, with a fixed directory
 * standing in for the file's own. No file named in a configuration is ever opened, because parsing
 * only joins names to the directory. The refusal cases check that a piece of the one-line reason
 * appears, not the whole message. The hash tests walk the edges of the bcrypt form one field at a
 * time.
 */
#include "web/WebConfig.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// A well-formed 60-character hash, used wherever a valid one is needed.
const char kHash[] = "$2y$10$EnXOVoYU1suAN1TAYNuxQeuxjcul9fq3E1WYavt1pv3iqFxErIF/O";

TEST(ParseWebConfig, ReadsTlsAndUsers) {
  // The double-quoted user name and the single-quoted hash check that YAML quoting is removed
  // before the values are stored.
  std::string text = std::string(
                         "tls_server_config:\n"
                         "  cert_file: server.crt\n"
                         "  key_file: /etc/keys/server.key\n"
                         "  client_auth_type: RequireAndVerifyClientCert\n"
                         "  client_ca_file: ca.crt\n"
                         "  min_version: TLS13\n"
                         "basic_auth_users:\n"
                         "  prometheus: ") +
                     kHash + "\n  \"two words\": '" + kHash + "'\n";
  WebConfig c;
  std::string err;
  ASSERT_TRUE(ParseWebConfig(text, "/etc/tavrin", &c, &err)) << err;
  EXPECT_TRUE(c.tls);
  // Relative names are taken from the file's own directory.
  EXPECT_EQ("/etc/tavrin/server.crt", c.cert_file);
  EXPECT_EQ("/etc/keys/server.key", c.key_file);
  EXPECT_EQ("/etc/tavrin/ca.crt", c.client_ca_file);
  EXPECT_EQ(WebConfig::kRequireAndVerifyClientCert, c.client_auth);
  EXPECT_EQ(0x0304, c.min_version);
  EXPECT_EQ(2u, c.users.size());
  EXPECT_EQ(kHash, c.users["two words"]);
}

TEST(ParseWebConfig, EmptyFilesAndSectionsMeanNoTlsAndNoUsers) {
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n",
                           "tls_server_config: {}\nbasic_auth_users: {}\n"}) {
    WebConfig c;
    // tls is set beforehand to show that a successful parse replaces the whole configuration, even
    // when the file sets nothing.
    c.tls = true;
    std::string err;
    ASSERT_TRUE(ParseWebConfig(text, ".", &c, &err)) << text << ": " << err;
    EXPECT_FALSE(c.tls) << text;
    EXPECT_TRUE(c.users.empty()) << text;
    EXPECT_EQ(0x0303, c.min_version) << text;  // TLS 1.2 unless told
  }
}

TEST(ParseWebConfig, RefusesWhatWouldBeIgnoredOrUnsafe) {
  struct Case {
    std::string text;
    const char* reason;  // a piece of the error
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n", "key_file is missing"},
      {"tls_server_config:\n  key_file: a\n", "cert_file is missing"},
      {"tls_server_config:\n  client_ca_file: ca\n", "needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
       "needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n", "NoClientCert"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAnyClientCert\n",
       "not supported"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Sometimes\n", "unknown"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: SSL3\n", "min_version SSL3"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
       "below min_version"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n", "not supported"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n", "must be a string"},
      {"tls_server_confg:\n  cert_file: a\n", "unknown field tls_server_confg"},
      {"http_server_config:\n  http2: false\n", "not supported"},
      {"basic_auth_users:\n  prom: secret\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  prom: $1$abc$abcdefgh\n", "not a bcrypt hash"},
      {std::string("basic_auth_users:\n  \"a:b\": ") + kHash + "\n", "holds ':'"},
      {std::string("basic_auth_users:\n  p: ") + kHash + "\n  p: " + kHash + "\n", "twice"},
      {"basic_auth_users: [prom]\n", "mapping"},
      {"- a\n- b\n", "must be a YAML mapping"},
      {"tls_server_config: {cert_file: a\n", "not valid YAML"},
      {std::string(100, '[') + std::string(100, ']'), "nests deeper"},
      {std::string(2 << 20, '#'), "larger than 1 MiB"},
  };
  // Each case is checked on a fresh config, and only for its reason appearing somewhere in err.
  for (const Case& c : cases) {
    WebConfig config;
    std::string err;
    EXPECT_FALSE(ParseWebConfig(c.text, ".", &config, &err)) << c.text;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << c.text.substr(0, 80) << " -> " << err;
  }
}

TEST(IsBcryptHash, KnowsTheForm) {
  EXPECT_TRUE(IsBcryptHash(kHash));
  // Cost 04 and 31 are the edges accepted. 03 and 32, a few lines down, are the ones refused.
  EXPECT_TRUE(IsBcryptHash("$2b$04$" + std::string(53, 'a')));
  EXPECT_TRUE(IsBcryptHash("$2a$31$" + std::string(53, '/')));
  EXPECT_FALSE(IsBcryptHash("$2x$10$" + std::string(53, 'a')));
  EXPECT_FALSE(IsBcryptHash("$2b$03$" + std::string(53, 'a')));
  EXPECT_FALSE(IsBcryptHash("$2b$32$" + std::string(53, 'a')));
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + std::string(52, 'a')));
  // This is 53 characters, the right length, so only the alphabet check refuses the '!'.
  EXPECT_FALSE(IsBcryptHash("$2b$10$" + std::string(52, 'a') + "!"));
  // Also 53 characters. The NUL is refused by the explicit check, since strchr would otherwise
  // match it.
  EXPECT_FALSE(IsBcryptHash(std::string("$2b$10$") + std::string(52, 'a') + '\0'));
}

}  // namespace
}  // namespace tavrin
