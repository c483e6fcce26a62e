// Admission.h -- the one door every request passes before its route: /probe,
// /ws, the desk's pages and data, the dashboard's files and /metrics.
//
// In this order: the request head's size (431), the password and the bcrypt
// budget (401, 429), an encoded CR, LF or NUL in the query (400: the library
// cuts the request line there, so what is left would be another request),
// then the query, read once by the one parser (ParseQuery: 400 for a
// parameter given twice). A route reads its parameters from what this hands
// it, never from the library again. The allow-list's verdict on an address,
// for a literal target and for a resolved name alike, is here too.
//
// How a refusal is delivered is the route's: an HTTP answer with the status,
// or for /ws the refusal before the upgrade (door) or the close code after it
// (query), since the page reads the close code.

#ifndef TAVRIN_EXPORTER_ADMISSION_H
#define TAVRIN_EXPORTER_ADMISSION_H

#include <libwebsockets.h>

#include <string>

#include "web/Request.h"
#include "net/Target.h"

namespace tavrin {

// The largest request head answered; a longer one gets 431. The library's
// header table (max_http_header_data in Server.cpp) holds twice as much, so
// that such a head is still read whole and can be answered; beyond the table
// the library closes the connection without an answer.
constexpr int kMaxRequestHead = 4096;

struct Admission {
  unsigned int status = 0;  // 0: admitted; else the status of the refusal
  std::string reason;       // the refusal: one line, without its line feed
  bool challenge = false;   // a 401 that asks for basic authentication
  QueryParams params;       // the query's parameters, once admitted

  bool admitted() const { return status == 0; }
};

// The door: the head's size and the password (called before a websocket
// upgrade, and by Admit).
Admission AdmitDoor(struct lws* wsi);

// The query: an encoded CR, LF or NUL, then the one parser.
Admission AdmitQuery(struct lws* wsi);

// Both, in order: what every HTTP route passes.
Admission Admit(struct lws* wsi);

// Whether --probe.allow lets the exporter connect to address: an empty
// string when it does, else the one line every route gives as the refusal.
std::string AllowListRefusal(const Address& address);

}  // namespace tavrin

#endif
