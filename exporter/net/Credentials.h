// Credentials.h -- what the exporter tells a server it talks to who it is
// (push mode's receiver, the desk's store): basic auth with the password in
// a file, or a bearer token in a file.
//
// The files are read at every request, so a changed secret needs no restart
// and a secret never stands on a command line (where ps shows it).

#ifndef TAVRIN_EXPORTER_CREDENTIALS_H
#define TAVRIN_EXPORTER_CREDENTIALS_H

#include <string>

namespace tavrin {

struct Credentials {
  std::string basic_auth_user;
  std::string basic_auth_password_file;
  std::string bearer_token_file;
};

// Checks that the flags go together (a user and its password file, not
// both kinds, no colon in the user) and that the files can be read; prefix
// is the flags' own ("--push." names --push.basic-auth-user ...).
bool CheckCredentials(const Credentials& c, const std::string& prefix, std::string* err);

// The Authorization header's value as the files say now; empty when c has
// none. *secret is what a log line must never show (a server may quote the
// credentials it refused).
bool AuthorizationValue(const Credentials& c, std::string* value, std::string* secret,
                        std::string* err);

// RFC 4648 base64, as basic auth sends "user:password".
std::string Base64(const std::string& bytes);

}  // namespace tavrin

#endif
