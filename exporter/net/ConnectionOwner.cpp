// ConnectionOwner.cpp -- attach, release and orphan of a client connection,
// and the one dispatch of its callbacks.

#include "net/ConnectionOwner.h"

#include <cstring>

#include "probe/Probe.h"

namespace tavrin {

namespace {

// The connection whose callback is being dispatched, and whether its owner
// let go of it meanwhile: then it closes by what the callback returns.
struct Dispatch {
  struct lws* wsi = nullptr;
  bool orphaned = false;
};
Dispatch g_dispatch;

bool Ends(enum lws_callback_reasons reason) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
    case LWS_CALLBACK_RAW_CLOSE:
    case LWS_CALLBACK_WSI_DESTROY:
      return true;
    default:
      return false;
  }
}

}  // namespace

ConnectionOwner::~ConnectionOwner() { Orphan(); }

bool ConnectionOwner::Owned(struct lws* wsi) {
  return wsi && lws_get_opaque_user_data(wsi) != nullptr;
}

void ConnectionOwner::Close(struct lws* wsi, bool websocket) {
  if (websocket) {
    lws_callback_on_writable(wsi);
  } else {
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }
}

bool ConnectionOwner::Attach(struct lws_client_connect_info* info) {
  Orphan();
  info->opaque_user_data = this;
  attached_ = true;
  websocket_ = false;
  uint64_t generation = ++generation_;
  struct lws* wsi = lws_client_connect_via_info(info);
  if (generation != generation_) {
    // Released or orphaned inside the call: what the library returned is
    // nobody's.
    if (wsi && wsi != wsi_) {
      lws_set_opaque_user_data(wsi, nullptr);
      Close(wsi, false);
    }
    return true;
  }
  if (!wsi) {
    attached_ = false;
    return false;
  }
  wsi_ = wsi;
  return true;
}

void ConnectionOwner::Orphan() {
  if (!attached_) return;
  attached_ = false;
  generation_++;
  struct lws* wsi = wsi_;
  wsi_ = nullptr;
  // Not named yet: Attach gives up what the library returns.
  if (!wsi) return;
  lws_set_opaque_user_data(wsi, nullptr);
  if (wsi == g_dispatch.wsi) {
    g_dispatch.orphaned = true;
    return;
  }
  Close(wsi, websocket_);
}

int ConnectionOwner::Ownerless(struct lws* wsi, enum lws_callback_reasons reason) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
      return -1;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      // Never -1 here: returning -1 while the library still holds more of
      // the same read makes libwebsockets 4.1.6 write the rest into freed
      // memory. The connection closes from its next writeable callback.
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
    case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
    case LWS_CALLBACK_RAW_CONNECTED:
    case LWS_CALLBACK_RAW_RX:
    // Nobody may open a websocket on a client connection's protocol.
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
    case LWS_CALLBACK_ESTABLISHED:
      return -1;
    default:
      return 0;
  }
}

int ConnectionOwner::Callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in,
                              size_t len) {
  ConnectionOwner* o = wsi ? static_cast<ConnectionOwner*>(lws_get_opaque_user_data(wsi)) : nullptr;
  if (o && (!o->attached_ || (o->wsi_ && o->wsi_ != wsi))) {
    // A connection its owner no longer has.
    lws_set_opaque_user_data(wsi, nullptr);
    o = nullptr;
  }
  if (!o) return Ownerless(wsi, reason);
  o->wsi_ = wsi;
  if (Ends(reason)) {
    // Release: the library frees the connection after this callback.
    std::string why;
    if (reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR && in)
      why = Printable(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), 200), 200);
    lws_set_opaque_user_data(wsi, nullptr);
    o->wsi_ = nullptr;
    o->attached_ = false;
    o->generation_++;
    o->Gone(reason, why);
    return 0;
  }
  if (reason == LWS_CALLBACK_CLIENT_ESTABLISHED) o->websocket_ = true;
  bool websocket = o->websocket_;
  Dispatch outer = g_dispatch;
  g_dispatch = Dispatch{wsi, false};
  // The owner may let go of the connection here, never go itself.
  int rc = o->Event(wsi, reason, in, len);
  bool orphaned = g_dispatch.orphaned;
  g_dispatch = outer;
  if (orphaned && rc == 0) Close(wsi, websocket);
  return rc;
}

}  // namespace tavrin
