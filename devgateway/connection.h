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
// A request whose body is small and already here can also be served on the accepting thread
// itself, by a handler that never waits (set_loop_handler): it answers at once, declines (and a
// worker serves the request as usual), or parks the connection until another thread (or the
// loop) has the answer. Under load one wake-up of that thread then serves several requests,
// where a worker costs a wake-up and a sleep for each.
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
  const httplib::Request* request = nullptr;  // the one being answered, once it is parsed
  // The request's head as it came, while httplib reads it: set only when httplib would read a
  // field's value other than it came (see restore_raw_fields).
  std::string_view head;
  bool close_after_response = false;
  bool read_failed = false;  // a read of the request came short (see ConnStream)
  bool dropped = false;
  bool interim_sent = false;  // see current_client_left
  std::function<void()> after_response;  // run once the reply is out (or failed to go out)
};

ConnectionControl* current_connection();

// True when the peer has closed its side of the current connection or the connection failed.
bool current_client_gone();

// For a handler that waits before its answer: true when the client has left. One that has
// only ended its side (a half-close: it has sent all it means to, as HTTP lets it) still waits
// for the answer, and looks the same as one that closed altogether; so an HTTP/1.1 client is
// then sent an interim 100 (Continue) once, which a closed one's system answers with a reset.
// An HTTP/1.0 client, which may not be sent one, has left when it has ended its side.
// REQUIRES: nothing of the answer has gone out.
bool current_client_left();

// Ends the current connection at once; whatever httplib writes afterwards goes nowhere.
void drop_current_connection();

// Sends all of `pieces` in order on `fd`, waiting up to `timeout` for room each time: for a
// streamed reply that other threads write to while its handler holds the connection.
bool send_pieces(int fd, std::initializer_list<std::string_view> pieces,
                 std::chrono::milliseconds timeout);

// Sends what the socket takes of `pieces` right now, without waiting; `sent` says how much.
// False when the connection failed.
bool send_pieces_now(int fd, std::initializer_list<std::string_view> pieces, size_t& sent);

// Runs `work` once the current reply has been written (whether or not that succeeded), or at
// once outside a connection's handler.
void run_after_response(std::function<void()> work);

// Has the current reply go out as the handler made it. httplib otherwise cuts a reply to the
// Range its request asked for and compresses it for a client that accepts that: wrong for an
// answer relayed from elsewhere, which may be a part or compressed already.
void send_reply_as_made();

// Marks the reply as the last one on this connection (for example when the request body was
// refused without being read).
void close_after_response(httplib::Response& res);

class LoopbackServer;

// Fills the reply to a parked request (see LoopRequest): run on the accepting thread, and the
// reply then goes out exactly as httplib writes a handler's reply to that request.
using ReplyFiller = std::function<void(httplib::Response&)>;

// Answers a parked request from any thread, once. Ignored (false) when the connection has
// ended meanwhile (the client left, or the server stopped). An empty `fill` hands the request
// to a worker after all, as if declined: only while nothing of it has been acted on.
class ParkedReply {
 public:
  ParkedReply(LoopbackServer* server, uint64_t ticket) : server_(server), ticket_(ticket) {}
  bool operator()(ReplyFiller fill) const;

 private:
  LoopbackServer* server_;
  uint64_t ticket_;
};

// What a parked request wants told while it waits.
struct Parking {
  // The connection ended without the answer: the client left, or the server stopped. Called
  // once on the accepting thread; later answers are ignored.
  std::function<void()> on_abandon;
  // `deadline` passed without an answer: called on the accepting thread, it returns the next
  // deadline, or nothing: the connection then waits for the answer without one.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> on_deadline;
  std::chrono::steady_clock::time_point deadline;
};

// How a request offered to the accepting thread's handler goes on.
enum class LoopAnswer {
  // A worker serves it as any other request (nothing may have changed yet), and the requests
  // that follow quickly on the connection too: a request of a kind the handler never takes.
  kDecline,
  // A worker serves it, and the connection's next request is offered again: the handler
  // declined for a reason that may pass (no room, say).
  kDeclineOnce,
  kAnswer,  // the reply is in `res`
  kPark,    // the answer comes later through `reply`; `parking` is filled in
};

// A request whose head and body the accepting thread holds in full. The handler runs on that
// thread, so it must never wait: anything it can't decide at once it declines.
struct LoopRequest {
  const httplib::Request& req;  // head parsed by httplib; the body is in `body`, not req.body
  std::string_view body;
  httplib::Response& res;
  ParkedReply reply;
  Parking parking;
};

using LoopHandler = std::function<LoopAnswer(LoopRequest&)>;

// Limits for the connections one server accepts.
struct ServerLimits {
  size_t workers = 64;
  size_t max_connections = 512;             // in all; more are answered 503 and closed
  size_t max_connections_per_client = 256;  // from one peer address
  std::chrono::milliseconds head_timeout{10000};  // from the first byte of a head to its end
  std::chrono::milliseconds idle_timeout{5000};   // a kept-alive connection with no request
  std::chrono::milliseconds read_timeout{10000};  // one read of a body
  uint64_t min_body_rate = 16384;                  // bytes per second, after the first 10 s
  size_t max_requests_per_connection = 100000;     // then the connection closes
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
  // (reads waiting for a client give up at once), abandons parked ones, and joins every thread.
  void stop();

  // Requests for a target that `wanted` accepts (a quick look, before anything is parsed), of
  // at most `kLoopBodyLimit` body bytes framed by Content-Length, are first offered to
  // `handler` on the accepting thread. Set before start().
  void set_loop_handler(std::function<bool(std::string_view target)> wanted, LoopHandler handler) {
    loop_wanted_ = std::move(wanted);
    loop_handler_ = std::move(handler);
  }
  static constexpr size_t kLoopBodyLimit = 65536;

  // Runs `work` on the accepting thread at the end of each turn of its loop, once the requests
  // and answers of that turn are served: what the handlers of a turn left to do together
  // (several writes to one socket in one send, say). Set before start().
  void set_after_turn(std::function<void()> work) { after_turn_ = std::move(work); }

  // See ParkedReply. False when the ticket's connection no longer waits.
  bool complete(uint64_t ticket, ReplyFiller fill);

  struct Conn;

 private:
  void accept_loop();
  // At stop(): sends the rest of the answers the accepting thread is still writing.
  void finish_writing();
  void accept_all();
  // Takes one connection off the backlog and registers it (owned by the calling worker when
  // `for_worker`); null when none is waiting. One over a cap is answered 503 and closed.
  Conn* accept_one(bool for_worker);
  void on_event(Conn* conn, uint32_t events);
  void on_readable(Conn* conn);
  // Serves the requests buffered on `conn` on this thread for as long as the loop handler
  // answers them, then parks the connection, hands it to a worker, or watches it again.
  void serve_on_loop(Conn* conn);
  enum class Offer { kDeclined, kNeedBody, kAnswered, kParked };
  Offer offer(Conn* conn, size_t head);
  // Sends what the socket takes of the reply in `out`; false when the connection is closed or
  // still writing (the loop resumes it on EPOLLOUT).
  bool flush_out(Conn* conn);
  // After a reply on the loop: the connection closes, or waits for its next request.
  bool finish_reply(Conn* conn);
  void run_completions();
  void complete_parked(uint64_t ticket, const ReplyFiller& fill);
  void abandon(Conn* conn);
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
  // Has the accepting thread wait for `wanted` events of the connection (reading: a request
  // or the client's end). watch() may leave more events registered; watch_exactly() doesn't.
  void watch(Conn* conn);
  void watch(Conn* conn, uint32_t wanted);
  void watch_exactly(Conn* conn, uint32_t wanted);
  void register_events(Conn* conn, uint32_t events);
  // Takes the connection out of the epoll set, before a worker takes it.
  void unwatch(Conn* conn);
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
  LoopHandler loop_handler_;
  std::function<bool(std::string_view)> loop_wanted_;
  std::function<void()> after_turn_;
  std::atomic<bool> has_completions_{false};
  std::atomic<bool> wake_pending_{false};
  uint64_t next_ticket_ = 0;  // the accepting thread's

  std::mutex mutex_;  // guards everything below
  std::vector<Worker*> idle_;  // waiting for a connection, the last one idle at the back
  std::deque<Conn*> ready_;
  std::atomic<size_t> queued_{0};  // ready_.size(), for a look without the lock
  std::map<Conn*, std::unique_ptr<Conn>> conns_;
  std::map<std::string, size_t> per_client_;
  std::map<uint64_t, Conn*> parked_;  // by ticket
  std::vector<std::pair<uint64_t, ReplyFiller>> completions_;
};

}  // namespace keplux::devgw
