#include "connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace keplux::devgw {
namespace {

thread_local ConnectionControl* tls_connection = nullptr;

// Waits up to `timeout_ms` for `events` on `fd`; true when they arrived.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void numeric_name(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// A socket stream with a small read buffer: httplib reads request lines a byte at a time.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, time_t read_timeout_sec, time_t write_timeout_sec)
      : fd_(fd),
        read_timeout_ms_(static_cast<int>(read_timeout_sec * 1000)),
        write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)) {}

  bool has_buffered() const { return pos_ < len_; }

  bool is_readable() const override {
    return has_buffered() || wait_for(fd_, POLLIN, read_timeout_ms_);
  }

  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (has_buffered()) return take(ptr, size);
    if (!wait_for(fd_, POLLIN, read_timeout_ms_)) return -1;
    if (size >= sizeof buf_) return receive(ptr, size);
    ssize_t n = receive(buf_, sizeof buf_);
    if (n <= 0) return n;
    pos_ = 0;
    len_ = size_t(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(fd_, POLLOUT, write_timeout_ms_)) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      numeric_name(addr, len, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      numeric_name(addr, len, ip, port);
    }
  }

  socket_t socket() const override { return fd_; }

 private:
  ssize_t take(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

ConnectionControl* current_connection() { return tls_connection; }

bool current_client_gone() {
  ConnectionControl* c = tls_connection;
  if (!c || c->dropped) return true;
  pollfd p{c->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

void drop_current_connection() {
  ConnectionControl* c = tls_connection;
  if (!c || c->dropped) return;
  c->dropped = true;
  ::shutdown(c->fd, SHUT_RDWR);
}

void close_after_response(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (tls_connection) tls_connection->close_after_response = true;
}

LoopbackServer::LoopbackServer(size_t threads) {
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_keep_alive_max_count(100);
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
  ConnStream stream(sock, read_timeout_sec_, write_timeout_sec_);
  ConnectionControl control;
  control.fd = sock;
  tls_connection = &control;

  // Waits for the next request on a kept-alive connection, in short slices so that a stopping
  // server doesn't wait out the whole keep-alive time.
  auto next_request = [&] {
    if (stream.has_buffered()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
      if (wait_for(sock, POLLIN, 100)) return true;
    }
    return false;
  };

  bool ok = false;
  size_t remaining = keep_alive_max_count_;
  while (svr_sock_ != INVALID_SOCKET && remaining > 0 && next_request()) {
    bool last = remaining == 1;
    bool connection_closed = false;
    control.close_after_response = false;
    ok = process_request(stream, last, connection_closed, nullptr);
    if (!ok || connection_closed || control.close_after_response || control.dropped) break;
    --remaining;
  }

  tls_connection = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace keplux::devgw
