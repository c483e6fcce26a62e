// ConnectionOwner.h -- the one owner type of the exporter's client
// connections.
//
// Every connection the exporter opens (a probe's or a relay's websocket to
// an appliance's monitor, an HTTP client's raw socket to a receiver or a
// store) carries its owner as the library's opaque user data, and nothing
// else, and every callback of it goes through Callback(), which hands it to
// the owner. There is one way in and one way out:
//   attach   Attach() connects; the library may call back, even end the
//            connection, before it returns;
//   release  the library ends the connection: Gone() is called once, and
//            the owner holds nothing of it any more;
//   orphan   the owner lets go (Orphan(), or its destructor): no callback of
//            that connection reaches the owner again, and the connection
//            closes from the loop.
// A callback whose connection has no owner is answered here, the same way
// for every kind (Ownerless in the .cpp).
// Loop thread only.

#ifndef TAVRIN_EXPORTER_CONNECTION_OWNER_H
#define TAVRIN_EXPORTER_CONNECTION_OWNER_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

class ConnectionOwner {
 public:
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;

  // The library's callback of every client connection: the protocols the
  // connections are bound to use it, and the context's first protocol
  // passes on what it gets for a connection that is Owned().
  static int Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                      size_t len);
  static bool Owned(struct lws* wsi);

 protected:
  ConnectionOwner() = default;
  virtual ~ConnectionOwner();  // orphans the connection

  // Attach: connects with info (its opaque user data is set here). False
  // when the library did not take it and nothing was called back; true
  // otherwise, even when the connection has already been released (Gone()
  // was called) inside this call.
  bool Attach(struct lws_client_connect_info* info);
  // Orphan: from anywhere, a callback of the connection included. An open
  // websocket closes from its next writeable callback (killed from outside
  // while the library holds received data for it, libwebsockets 4.1.6
  // corrupts its heap); any other connection is killed from the loop, or
  // closes by the -1 of the callback it is in.
  void Orphan();

  // Whether a connection is attached (it may not be named by the library
  // yet while Attach runs).
  bool attached() const { return attached_; }
  struct lws* connection() const { return wsi_; }

  // Every callback of the connection but its end; what it returns goes to
  // the library.
  virtual int Event(struct lws* wsi, enum lws_callback_reasons reason, void* in, size_t len) = 0;
  // Release, with the callback that ended it; why is the library's reason,
  // printable, for a connection error (else empty).
  virtual void Gone(enum lws_callback_reasons reason, const std::string& why) = 0;

 private:
  static int Ownerless(struct lws* wsi, enum lws_callback_reasons reason);
  static void Close(struct lws* wsi, bool websocket);

  struct lws* wsi_ = nullptr;  // null until the library names it
  bool attached_ = false;
  bool websocket_ = false;     // its websocket handshake is done
  uint64_t generation_ = 0;    // counts attaches, releases and orphans
};

}  // namespace tavrin

#endif
