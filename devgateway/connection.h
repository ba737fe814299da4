// The HTTP server underneath the gateway: cpp-httplib's request handling on connections that
// we accept and read ourselves, so that a handler can tell when its client went away (to
// cancel a relayed request), drop a connection on purpose (fault injection), or close it after
// a reply whose request body was left unread.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace keplux::devgw {

// The connection served on the calling thread; valid only inside a handler or a content
// provider that httplib runs for it.
struct ConnectionControl {
  int fd = -1;
  bool close_after_response = false;
  bool dropped = false;
};

ConnectionControl* current_connection();

// True when the peer has closed its side of the current connection or the connection failed.
bool current_client_gone();

// Ends the current connection at once; whatever httplib writes afterwards goes nowhere.
void drop_current_connection();

// Marks the reply as the last one on this connection (for example when the request body was
// refused without being read).
void close_after_response(httplib::Response& res);

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(size_t threads);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace keplux::devgw
