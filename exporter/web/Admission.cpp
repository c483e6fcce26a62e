// Admission.cpp -- the door's checks, the query read once, the allow-list's
// verdict.

#include "web/Admission.h"

#include <cstdio>

#include "Loop.h"
#include "web/WebAccess.h"

namespace tavrin {

namespace {

// The bytes of the request's header fields the library keeps: those it
// knows by name (the request line, the query, cookies, credentials ...).
int HeadLength(struct lws* wsi) {
  int total = 0;
  for (int t = 0; t < WSI_TOKEN_COUNT; t++)
    total += lws_hdr_total_length(wsi, static_cast<enum lws_token_indexes>(t));
  return total;
}

// The query string as the client sent it, rebuilt from the library's decoded
// pieces (it splits the arguments at '&' and decodes them).
std::string Query(struct lws* wsi) {
  std::string query;
  char buf[1024];
  for (int i = 0;; i++) {
    int n = lws_hdr_copy_fragment(wsi, buf, sizeof buf, WSI_TOKEN_HTTP_URI_ARGS, i);
    if (n < 0) break;
    if (!query.empty()) query += '&';
    // Encode again what would change the meaning of the rebuilt query.
    std::string piece(buf, static_cast<size_t>(n));
    size_t eq = piece.find('=');
    for (size_t k = 0; k < piece.size(); k++) {
      unsigned char c = static_cast<unsigned char>(piece[k]);
      if (c == '%' || c == '&' || c == '+' || (c == '=' && k != eq) || c < 0x20 || c >= 0x7F) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        query += hex;
      } else {
        query += static_cast<char>(c);
      }
    }
  }
  return query;
}

Admission Refused(unsigned int status, const std::string& reason) {
  Admission a;
  a.status = status;
  a.reason = reason;
  return a;
}

}  // namespace

Admission AdmitDoor(struct lws* wsi) {
  if (HeadLength(wsi) > kMaxRequestHead)
    return Refused(431,
                   "request header fields longer than " + std::to_string(kMaxRequestHead) + " bytes");
  switch (g_loop->access.Authorized(wsi)) {
    case Authenticator::kAllowed:
      return Admission();
    case Authenticator::kBusy:
      return Refused(429, "too many passwords to check at the moment; try again in a second");
    case Authenticator::kDenied:
      break;
  }
  Admission a = Refused(401, "a valid user and password are needed");
  a.challenge = true;
  return a;
}

Admission AdmitQuery(struct lws* wsi) {
  // The library ends the arguments at an encoded CR, LF or NUL and drops the
  // rest of the request line, the HTTP version with it: what is left would
  // be a different request.
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP) == 0)
    return Refused(400, "request has an encoded CR, LF or NUL byte in its query");
  Admission a;
  std::string err;
  if (!ParseQuery(Query(wsi), &a.params, &err)) return Refused(400, err);
  return a;
}

Admission Admit(struct lws* wsi) {
  Admission door = AdmitDoor(wsi);
  if (!door.admitted()) return door;
  return AdmitQuery(wsi);
}

std::string AllowListRefusal(const Address& address) {
  if (g_loop->options.allow.Allows(address)) return "";
  return "target address " + address.ToString() + " is not allowed by --probe.allow";
}

}  // namespace tavrin
