// The HTTP server underneath the gateway: cpp-httplib's request handling (routing, bodies,
// replies) on connections that we accept and read ourselves.
//
// One thread accepts connections and reads request heads without blocking; only a complete
// head that passes the strict checks of request_head.h is handed to a worker, which runs it
// through httplib. So a client that trickles its head in, or keeps an idle connection open,
// holds no worker, and health stays answered however many such clients there are. Heads have
// a time-out and a size limit, bodies a read time-out and a minimum rate, and each client
// address a cap on its connections. A worker that finishes a reply waits a moment for the next
// request on the same connection before handing it back, which keeps busy keep-alive clients
// off the accept thread. Replies go out with TCP_NODELAY, the head and a small body in one send.
//
// Handlers can also tell when their client went away (to cancel a relayed request), drop a
// connection on purpose (fault injection), or close it after a reply whose request body was
// left unread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_util.h"
#include "platform/result.h"

namespace keplux::devgw {

// The connection served on the calling thread; valid only inside a handler or a content
// provider that httplib runs for it.
struct ConnectionControl {
  int fd = -1;
  bool close_after_response = false;
  bool dropped = false;
  std::function<void()> after_response;  // run once the reply is out (or failed to go out)
};

ConnectionControl* current_connection();

// True when the peer has closed its side of the current connection or the connection failed.
bool current_client_gone();

// Ends the current connection at once; whatever httplib writes afterwards goes nowhere.
void drop_current_connection();

// Sends all of `pieces` in order on `fd`, waiting up to `timeout` for room each time: for a
// streamed reply that other threads write to while its handler holds the connection.
bool send_pieces(int fd, std::initializer_list<std::string_view> pieces,
                 std::chrono::milliseconds timeout);

// Runs `work` once the current reply has been written (whether or not that succeeded), or at
// once outside a connection's handler.
void run_after_response(std::function<void()> work);

// Marks the reply as the last one on this connection (for example when the request body was
// refused without being read).
void close_after_response(httplib::Response& res);

// Limits for the connections one server accepts.
struct ServerLimits {
  size_t workers = 64;
  size_t max_connections = 512;             // in all; more are answered 503 and closed
  size_t max_connections_per_client = 256;  // from one peer address
  std::chrono::milliseconds head_timeout{10000};  // from the first byte of a head to its end
  std::chrono::milliseconds idle_timeout{5000};   // a kept-alive connection with no request
  std::chrono::milliseconds read_timeout{10000};  // one read of a body
  uint64_t min_body_rate = 16384;                  // bytes per second, after the first 10 s
};

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(ServerLimits limits);
  ~LoopbackServer() override;

  // Binds `host` ("127.0.0.1" or "::1") and `port` (0 picks one) and starts listening.
  // Returns the port, or nothing when the address can't be bound.
  std::optional<uint16_t> bind_and_listen(const std::string& host, uint16_t port);

  // Starts the accepting thread and the workers. REQUIRES: bind_and_listen succeeded.
  void start();

  // Stops accepting, closes idle connections, lets the busy ones end their current request
  // (reads waiting for a client give up at once), and joins every thread.
  void stop();

  struct Conn;

 private:
  void accept_loop();
  void accept_all();
  // Takes one connection off the backlog and registers it (owned by the calling worker when
  // `for_worker`); null when none is waiting. One over a cap is answered 503 and closed.
  Conn* accept_one(bool for_worker);
  void on_readable(Conn* conn);
  void sweep();
  // A worker thread's mailbox: a connection handed to it directly, and a futex it sleeps on
  // until one arrives (or stop() wakes it with none).
  struct Worker {
    std::atomic<uint32_t> woken{0};
    Conn* conn = nullptr;  // written before `woken` is set
    void wait();
    void wake();
  };
  void worker_loop(Worker& self);
  void serve(Conn* conn);
  void hand_to_worker(Conn* conn);
  void give_back(Conn* conn);
  void rearm(Conn* conn);
  void close_conn(Conn* conn);
  void refuse_and_close(Conn* conn, int status, const char* code, const char* message);

  ServerLimits limits_;
  std::string host_;
  uint16_t port_ = 0;
  UniqueFd listen_fd_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Worker>> worker_slots_;

  std::mutex mutex_;  // guards everything below
  std::vector<Worker*> idle_;  // waiting for a connection, the last one idle at the back
  std::deque<Conn*> ready_;
  std::atomic<size_t> queued_{0};  // ready_.size(), for a look without the lock
  std::map<Conn*, std::unique_ptr<Conn>> conns_;
  std::map<std::string, size_t> per_client_;
};

}  // namespace keplux::devgw
