// Routes.h -- the exporter's HTTP answers: /probe, /metrics and the
// dashboard's files.

#ifndef TAVRIN_EXPORTER_ROUTES_H
#define TAVRIN_EXPORTER_ROUTES_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

namespace tavrin {

struct Response;

// Per HTTP connection: the probe or the desk's answer it waits for, or the
// answer to write.
struct HttpSession {
  uint64_t probe;
  uint64_t desk;
  Response* response;
};

// The library's callback of the HTTP connections (the first protocol).
int CallbackHttp(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                 size_t len);

}  // namespace tavrin

#endif
