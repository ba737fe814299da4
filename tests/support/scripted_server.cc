#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace keplux::test {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length of a request head, or 0.
std::size_t content_length(std::string_view head) {
  std::string lowered(head);
  for (char& c : lowered) c = lower(c);
  auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:". strtoull skips the spaces that follow and gives 0
  // when no number is there. The leading line break keeps the request line itself from matching.
  return static_cast<std::size_t>(std::strtoull(lowered.c_str() + at + 17, nullptr, 10));
}

bool write_all(int fd, std::string_view bytes, std::atomic<std::uint64_t>& sent) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives EPIPE instead of SIGPIPE. sent counts each
    // partial write, so bytes_sent shows how far a reply got.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Threads reach this through a plain pointer, which is valid because the destructor joins every
// thread. mutex guards the fields below it; sent is atomic instead.
struct ScriptedServer::State {
  Responder responder;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  bool stopping = false;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::vector<std::string> requests;
  std::string received;
  int connections = 0;
  std::atomic<std::uint64_t> sent{0};

  // Appends received bytes to the current request (index `slot`) and the running log.
  void record(std::size_t slot, std::string_view bytes) {
    std::lock_guard lock(mutex);
    requests[slot].append(bytes);
    received.append(bytes);
  }

  // A slot is taken before any byte is read, so requests keep the order in which their reading
  // began; requests() drops slots that stay empty.
  std::size_t new_request() {
    std::lock_guard lock(mutex);
    requests.emplace_back();
    return requests.size() - 1;
  }

  void serve(int fd) {
    std::string buffer;  // bytes read but not yet consumed by a request
    char chunk[65536];
    for (;;) {
      const std::size_t slot = new_request();
      std::string request;
      // Read the head, then the body the head announces.
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      for (;;) {
        if (head_end == std::string::npos) {
          head_end = buffer.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            head_end += 4;
            // For example, a 120-byte head (blank line included) with Content-Length: 30 gives
            // wanted 150; bytes past 150 stay in buffer as the start of the next request.
            wanted = head_end + content_length(std::string_view(buffer).substr(0, head_end));
          }
        }
        if (head_end != std::string::npos && buffer.size() >= wanted) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A peer that hangs up mid-request still leaves its partial bytes in the slot; these are
          // the cut-short requests that requests() reports.
          record(slot, buffer);
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      request = buffer.substr(0, wanted);
      buffer.erase(0, wanted);
      record(slot, request);

      Reply reply = responder(request);
      if (!write_all(fd, reply.bytes, sent)) return;
      // kKeepOpen falls through to the next pass of the outer loop, which takes a fresh slot.
      if (reply.then == Reply::Then::kClose) return;
      if (reply.then == Reply::Then::kStall) {
        // Keep reading (and recording) until the client or the destructor hangs up.
        for (;;) {
          ssize_t n = recv(fd, chunk, sizeof chunk, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          record(slot, std::string_view(chunk, static_cast<std::size_t>(n)));
        }
      }
    }
  }

  void accept_loop() {
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the destructor shut the listener down
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        close(fd);
        return;
      }
      ++connections;
      // The fd is registered under the lock before its worker starts, so the destructor can shut
      // down every connection still being served.
      open_fds.insert(fd);
      workers.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard done(mutex);
        // Close only if the destructor hasn't already taken it over.
        if (open_fds.erase(fd) != 0) close(fd);
      });
    }
  }
};

ScriptedServer::ScriptedServer(Reply reply)
    : ScriptedServer(Responder([reply](const std::string&) { return reply; })) {}

ScriptedServer::ScriptedServer(Responder responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port, and getsockname reads the choice back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  // The acceptor gets a raw pointer, which stays valid because the destructor joins the acceptor
  // before state_ is released.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

ScriptedServer::Responder ScriptedServer::silent() {
  return [](const std::string&) { return Reply("", Reply::Then::kStall); };
}

ScriptedServer::~ScriptedServer() {
  // Shutting the listener down wakes the blocked accept4 so the acceptor returns; joining it first
  // means no worker is added after the list is taken below.
  shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  close(state_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Shutdown makes each worker's blocked recv return 0, stalled ones included, so every worker
    // finishes.
    for (int fd : state_->open_fds) shutdown(fd, SHUT_RDWR);
    workers.swap(state_->workers);
  }
  // Workers are joined outside the lock, because each worker takes the mutex as it finishes.
  for (auto& w : workers) w.join();
}

int ScriptedServer::port() const { return state_->port; }

std::string ScriptedServer::url(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + std::string(path);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->requests) {
    // Skips slots that never got a byte, such as the one a kept-open connection takes just before
    // the client closes it.
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

std::string ScriptedServer::all_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

int ScriptedServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// The counter is atomic, so it is read without the mutex.
std::uint64_t ScriptedServer::bytes_sent() const { return state_->sent.load(); }

std::string http_reply(int status, std::string_view body, std::string_view extra_headers,
                       std::string_view reason) {
  // For example, http_reply(200, "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok"; the
  // length is always taken from body.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace keplux::test
