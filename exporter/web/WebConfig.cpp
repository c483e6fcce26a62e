// WebConfig.cpp -- reads and checks the web configuration file.

#include "web/WebConfig.h"

#include <yaml-cpp/yaml.h>

#include <cstring>

namespace tavrin {

namespace {

// Deeper nesting than any real file is refused before yaml-cpp sees it: the
// library parses nested collections by recursion.
constexpr int kMaxDepth = 32;

// Counts open brackets, never going below zero, and the run of blanks and block markers at the
// start of each line. Brackets inside quotes or comments count too. More than 32 open brackets, or
// more than 256 (32 * 8) leading characters on one line, means too deep. For example, 33 '[' in a
// row return true at the 33rd, before yaml-cpp would recurse into them.
bool TooDeep(const std::string& text) {
  int depth = 0;
  size_t indent = 0;  // leading blanks and block markers of the current line
  bool leading = true;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
    if (c == '\n') {
      indent = 0;
      leading = true;
    } else if (leading && (c == ' ' || c == '-' || c == '?' || c == ':')) {
      if (++indent > static_cast<size_t>(kMaxDepth) * 8) return true;
    } else {
      leading = false;
    }
  }
  return false;
}

// A name from the file, fit for a one-line error.
std::string Shown(const std::string& name, size_t max = 64) {
  std::string out;
  // Cuts to max bytes and turns control characters and DEL into '?', so a name from the file
  // cannot break the one-line error. For example, "a\nb" is shown as "a?b".
  for (char c : name.substr(0, max)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out;
}

std::string Joined(const std::string& dir, const std::string& name) {
  // Absolute and empty names stay as they are. A relative name gets the directory in front: dir
  // "/etc/tavrin" and "ca.crt" give "/etc/tavrin/ca.crt".
  if (name.empty() || name[0] == '/' || dir.empty()) return name;
  return dir + "/" + name;
}

bool TlsVersion(const std::string& text, int* version) {
  static const struct {
    const char* name;
    int version;
  } kVersions[] = {{"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
  // The match is exact and case-sensitive, so "tls12" is refused. *version is left unchanged when
  // nothing matches.
  for (const auto& v : kVersions) {
    if (text == v.name) {
      *version = v.version;
      return true;
    }
  }
  return false;
}

bool ScalarString(const YAML::Node& node, const std::string& where, std::string* out,
                  std::string* err) {
  // A key with no value, as in "cert_file:", reads as an empty string, the same as a key left out.
  if (node.IsNull()) {
    out->clear();
    return true;
  }
  if (!node.IsScalar()) {
    *err = where + " must be a string";
    return false;
  }
  *out = node.Scalar();
  return true;
}

bool ReadTls(const YAML::Node& tls, const std::string& dir, WebConfig* c, std::string* err) {
  if (tls.IsNull()) return true;
  if (!tls.IsMap()) {
    *err = "tls_server_config must be a mapping";
    return false;
  }
  std::string cert, key, ca, auth, min, max;
  // The strings are collected first and their combinations checked after the loop, so the order of
  // keys in the file does not matter.
  for (const auto& item : tls) {
    if (!item.first.IsScalar()) {
      *err = "tls_server_config has a key that is not a string";
      return false;
    }
    const std::string name = item.first.Scalar();
    const std::string where = "tls_server_config." + Shown(name);
    std::string* field = name == "cert_file"          ? &cert
                         : name == "key_file"         ? &key
                         : name == "client_ca_file"   ? &ca
                         : name == "client_auth_type" ? &auth
                         : name == "min_version"      ? &min
                         : name == "max_version"      ? &max
                                                      : nullptr;
    if (!field) {
      // Fields of the common format that are not handled here get their own message rather than
      // "unknown field".
      if (name == "cert" || name == "key" || name == "cipher_suites" || name == "curve_preferences" ||
          name == "prefer_server_cipher_suites" || name == "client_allowed_sans") {
        *err = where + " is not supported by tavrin-exporter";
      } else {
        *err = "unknown field " + where;
      }
      return false;
    }
    if (!ScalarString(item.second, where, field, err)) return false;
  }
  if (cert.empty() && key.empty()) {
    // As the exporter-toolkit: no certificate, no TLS. Anything else set
    // here would then be silently ignored, so it is an error instead.
    if (!ca.empty() || !auth.empty() || !min.empty() || !max.empty()) {
      *err = "tls_server_config needs cert_file and key_file";
      return false;
    }
    return true;
  }
  if (cert.empty()) {
    *err = "tls_server_config.cert_file is missing";
    return false;
  }
  if (key.empty()) {
    *err = "tls_server_config.key_file is missing";
    return false;
  }
  // tls is set only once both names are present. c is ParseWebConfig's fresh WebConfig, so nothing
  // set here escapes a later failure.
  c->tls = true;
  c->cert_file = Joined(dir, cert);
  c->key_file = Joined(dir, key);
  c->client_ca_file = ca.empty() ? "" : Joined(dir, ca);
  // An absent client_auth_type means NoClientCert.
  if (auth.empty() || auth == "NoClientCert") {
    c->client_auth = WebConfig::kNoClientCert;
  } else if (auth == "RequireAndVerifyClientCert") {
    c->client_auth = WebConfig::kRequireAndVerifyClientCert;
  } else if (auth == "VerifyClientCertIfGiven") {
    c->client_auth = WebConfig::kVerifyClientCertIfGiven;
  } else if (auth == "RequestClientCert" || auth == "RequireAnyClientCert") {
    *err = "tls_server_config.client_auth_type " + Shown(auth) +
           " is not supported (it accepts certificates nobody checks): use RequireAndVerifyClientCert";
    return false;
  } else {
    *err = "tls_server_config.client_auth_type " + Shown(auth) + " is unknown";
    return false;
  }
  // Together with the next check, this makes a client CA file and a client-certificate policy
  // required together: both set or neither.
  if (c->client_auth != WebConfig::kNoClientCert && ca.empty()) {
    *err = "tls_server_config.client_auth_type " + Shown(auth) + " needs client_ca_file";
    return false;
  }
  if (c->client_auth == WebConfig::kNoClientCert && !ca.empty()) {
    *err = "tls_server_config.client_ca_file is set but client_auth_type is NoClientCert";
    return false;
  }
  if (!min.empty() && !TlsVersion(min, &c->min_version)) {
    *err = "tls_server_config.min_version " + Shown(min) + " is not one of TLS10, TLS11, TLS12, TLS13";
    return false;
  }
  if (!max.empty() && !TlsVersion(max, &c->max_version)) {
    *err = "tls_server_config.max_version " + Shown(max) + " is not one of TLS10, TLS11, TLS12, TLS13";
    return false;
  }
  // A max_version of 0 means no cap, so the comparison runs only when one was given. min_version
  // defaults to 0x0303, so "max_version: TLS11" alone gives 0x0302 < 0x0303 and is refused.
  if (c->max_version && c->max_version < c->min_version) {
    *err = "tls_server_config.max_version is below min_version";
    return false;
  }
  return true;
}

bool ReadUsers(const YAML::Node& users, WebConfig* c, std::string* err) {
  if (users.IsNull()) return true;
  if (!users.IsMap()) {
    *err = "basic_auth_users must be a mapping of user names to bcrypt hashes";
    return false;
  }
  for (const auto& item : users) {
    if (!item.first.IsScalar() || !item.second.IsScalar()) {
      *err = "basic_auth_users must be a mapping of user names to bcrypt hashes";
      return false;
    }
    const std::string& user = item.first.Scalar();
    const std::string& hash = item.second.Scalar();
    // The user name ends at the first ':' of the Authorization header.
    if (user.empty() || user.find(':') != std::string::npos ||
        user.find('\0') != std::string::npos) {
      *err = "basic_auth_users has a user name that is empty or holds ':'";
      return false;
    }
    if (!IsBcryptHash(hash)) {
      *err = "basic_auth_users." + Shown(user) +
             " is not a bcrypt hash ($2y$, $2b$ or $2a$; make one with htpasswd -nBC 10 USER)";
      return false;
    }
    // The map insert fails on a name already present, which turns a repeated user into an error.
    if (!c->users.emplace(user, hash).second) {
      *err = "basic_auth_users." + Shown(user) + " is given twice";
      return false;
    }
  }
  return true;
}

}  // namespace

// Every field takes part, including the users and their hashes.
bool WebConfig::operator==(const WebConfig& o) const {
  return tls == o.tls && cert_file == o.cert_file && key_file == o.key_file &&
         client_ca_file == o.client_ca_file && client_auth == o.client_auth &&
         min_version == o.min_version && max_version == o.max_version && users == o.users;
}

bool IsBcryptHash(const std::string& h) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The layout is "$2y$10$" followed by 53 characters, 60 in all; the checks below read the digits
  // at positions 4 and 5 as the cost, 10 here.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); i++) {
    // The NUL test is needed because strchr also finds the alphabet's own terminating NUL, so '\0'
    // would otherwise pass as a valid character.
    if (h[i] == '\0' || !strchr(kAlphabet, h[i])) return false;
  }
  return true;
}

bool ParseWebConfig(const std::string& text, const std::string& dir, WebConfig* config,
                    std::string* err) {
  // The result is built in a local and moved into *config only at the end, so any failure leaves
  // *config as it was. Empty or comment-only text gives a null root and a default configuration.
  WebConfig c;
  if (text.size() > kMaxWebConfigSize) {
    *err = "the file is larger than 1 MiB";
    return false;
  }
  // The size and depth checks run before yaml-cpp sees the text.
  if (TooDeep(text)) {
    *err = "the file nests deeper than any web configuration";
    return false;
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    *err = "not valid YAML: " + Shown(e.what(), 200);
    return false;
  }
  // The second try covers exceptions yaml-cpp may throw while the parsed nodes are read, as
  // distinct from exceptions thrown by the parse itself.
  try {
    if (!root.IsNull()) {
      if (!root.IsMap()) {
        *err = "the file must be a YAML mapping";
        return false;
      }
      for (const auto& item : root) {
        if (!item.first.IsScalar()) {
          *err = "a top-level key is not a string";
          return false;
        }
        const std::string name = item.first.Scalar();
        if (name == "tls_server_config") {
          if (!ReadTls(item.second, dir, &c, err)) return false;
        } else if (name == "basic_auth_users") {
          if (!ReadUsers(item.second, &c, err)) return false;
        } else if (name == "http_server_config") {
          *err = "http_server_config is not supported by tavrin-exporter";
          return false;
        } else {
          *err = "unknown field " + Shown(name);
          return false;
        }
      }
    }
  } catch (const YAML::Exception& e) {
    *err = "cannot read the file: " + Shown(e.what(), 200);
    return false;
  }
  *config = std::move(c);
  return true;
}

}  // namespace tavrin
