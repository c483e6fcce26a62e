// Credentials.cpp -- secrets read from their files, checked, and put into an
// Authorization header.

#include "net/Credentials.h"

#include <fstream>
#include <sstream>

namespace tavrin {

namespace {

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

bool CheckCredentials(const Credentials& c, const std::string& prefix, std::string* err) {
  const std::string user = prefix + "basic-auth-user", file = prefix + "basic-auth-password-file";
  if (!c.basic_auth_user.empty() && c.basic_auth_password_file.empty()) {
    *err = user + " needs " + file;
    return false;
  }
  if (!c.basic_auth_password_file.empty() && c.basic_auth_user.empty()) {
    *err = file + " needs " + user;
    return false;
  }
  if (!c.basic_auth_user.empty() && !c.bearer_token_file.empty()) {
    *err = "give basic auth or a bearer token, not both";
    return false;
  }
  if (c.basic_auth_user.find(':') != std::string::npos) {
    *err = user + " cannot hold a colon";
    return false;
  }
  std::string value, secret;
  return AuthorizationValue(c, &value, &secret, err);
}

bool AuthorizationValue(const Credentials& c, std::string* value, std::string* secret,
                        std::string* err) {
  value->clear();
  secret->clear();
  std::string read;
  if (!c.bearer_token_file.empty()) {
    if (!ReadBearerToken(c.bearer_token_file, &read, err)) return false;
    *secret = read;
    *value = "Bearer " + read;
  } else if (!c.basic_auth_user.empty()) {
    if (!ReadSecret(c.basic_auth_password_file, &read, err)) return false;
    *secret = Base64(c.basic_auth_user + ":" + read);
    *value = "Basic " + *secret;
  }
  return true;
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

}  // namespace tavrin
