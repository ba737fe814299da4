/*
 * Runs the development gateway inside the test process and gives tests ways to talk to it.
 * GatewayHarness always listens on loopback port 0 and keeps data in its own temporary tree unless
 * given a folder. Unless the options bring a clock, the gateway reads the harness's public now
 * field, so a test moves time by assigning it. RawConnection is a bare TCP socket; bytes that
 * read_until receives past its needle stay in buffer_ for the next read_until or read_all.
 * ScriptedListener sends one event-stream request, keeps the response head, and parses blocks
 * ending in a blank line into events.
 */
#include "support/gateway_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

namespace keplux::test {

GatewayHarness::GatewayHarness(devgw::GatewayOptions options, std::string data_dir) {
  // Ignoring SIGPIPE process-wide means a write to a socket the peer closed returns an error
  // instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  options.listen = devgw::ListenAddress{"127.0.0.1", 0};
  options.data_dir = data_dir.empty() ? own_dir_.str() : data_dir;
  // The lambda captures this, so the gateway's clock reads the now field of this particular
  // harness object.
  if (!options.clock) options.clock = [this] { return now; };
  // The options are kept so that restart() starts again with the same data folder and clock. Port
  // 0 is requested again, so the port may change.
  options_ = options;
  start();
}

void GatewayHarness::start() {
  Result<std::unique_ptr<devgw::Gateway>> started = devgw::Gateway::start(options_);
  if (!started) {
    // Every test of the gateway needs a running one.
    ADD_FAILURE() << started.error();
    // Aborting stops the whole test binary, since every later call goes through gateway.
    std::abort();
  }
  gateway = std::move(*started);
}

void GatewayHarness::restart() {
  // The old gateway is stopped before it is destroyed and a new one started from options_.
  gateway->stop();
  gateway.reset();
  start();
}

std::unique_ptr<httplib::Client> GatewayHarness::client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", gateway->port());
  c->set_read_timeout(10, 0);
  return c;
}

TestApp GatewayHarness::create_app(const std::string& expires_in) {
  auto c = client();
  auto r = c->Post("/api/app11/apps", nlohmann::json{{"expiresIn", expires_in}}.dump(),
                   "application/json");
  TestApp app;
  if (!r || r->status != 201) {
    ADD_FAILURE() << "app creation failed";
    return app;
  }
  auto body = nlohmann::json::parse(r->body);
  app.id = body["appId"];
  app.host = body["appHost"];
  app.key = body["managementKey"];
  app.site = body["localDevUrl"];
  // site ends with "/", so this gives ".../api/app11".
  app.control = app.site + "api/app11";
  return app;
}

RawConnection::RawConnection(uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ADD_FAILURE() << "can't bind " << source;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect failed";
  }
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL covers this send even without the harness's SIGPIPE setting. On an error or a
    // zero-byte send, the bytes not yet sent are dropped without any report.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

namespace {

enum class Received { kBytes, kTimedOut, kClosed };

// Waits until `deadline` for bytes on `fd` and appends what one recv gives.
Received receive_some(int fd, std::chrono::steady_clock::time_point deadline, std::string& into) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Received::kTimedOut;
  pollfd p{fd, POLLIN, 0};
  // A poll timeout or poll error counts as kTimedOut, while a recv of zero or less counts as
  // kClosed.
  if (::poll(&p, 1, int(left.count())) <= 0) return Received::kTimedOut;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return Received::kClosed;
  into.append(buf, size_t(n));
  return Received::kBytes;
}

}  // namespace

std::string RawConnection::read_all(std::chrono::milliseconds timeout, bool* closed) {
  std::string out = std::exchange(buffer_, "");  // what read_until read past its needle
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Received got = Received::kBytes;
  while (got == Received::kBytes) got = receive_some(fd_, deadline, out);
  if (closed) *closed = got == Received::kClosed;
  return out;
}

std::string RawConnection::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns the text up to and including the first needle and keeps the rest. For example, a
  // buffer of "A\r\n\r\nB" with needle "\r\n\r\n" returns "A\r\n\r\n" and keeps "B". If the needle
  // never arrives, everything is returned and the buffer is emptied.
  while (buffer_.find(needle) == std::string::npos) {
    Received got = receive_some(fd_, deadline, buffer_);
    // Only read_until sets closed_; read_all reports a close through its out-parameter instead.
    if (got == Received::kClosed) closed_ = true;
    if (got != Received::kBytes) break;
  }
  size_t at = buffer_.find(needle);
  if (at == std::string::npos) return std::exchange(buffer_, "");
  std::string out = buffer_.substr(0, at + needle.size());
  buffer_.erase(0, at + needle.size());
  return out;
}

void RawConnection::end_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ScriptedListener::ScriptedListener(uint16_t port, const TestApp& app) : conn_(port) {
  conn_.send("GET " + app.site + "api/origin10/events HTTP/1.1\r\nHost: 127.0.0.1:" +
             std::to_string(port) + "\r\n"
             "Authorization: Bearer " + app.key + "\r\nAccept: text/event-stream\r\n\r\n");
  // head holds the status line and headers through the blank line, without any body bytes.
  head = conn_.read_until("\r\n\r\n", std::chrono::seconds(5));
}

std::optional<SseEvent> ScriptedListener::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::string block = conn_.read_until("\n\n", left);
    // A block missing the trailing blank line means the time ran out or the stream closed before a
    // whole event arrived.
    if (block.empty() || !block.ends_with("\n\n")) return std::nullopt;
    SseEvent event;
    std::string data;
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      // Chunked transfer framing lines (sizes, CRLF) are not part of the event text.
      if (line.starts_with("event: ")) event.name = line.substr(7);
      // "event: " must start a line, but "data: " may appear anywhere in one. When a block has
      // several data lines, the last one wins.
      size_t at = line.find("data: ");
      if (at != std::string::npos) data = line.substr(at + 6);
      if (line.find(": keep-alive") != std::string::npos) comments++;
    }
    // A block without an event name, such as a lone keep-alive comment, is skipped after its
    // comment is counted.
    if (event.name.empty()) continue;
    // With exceptions off, data that isn't valid JSON is stored as a discarded value instead of
    // throwing.
    event.data = nlohmann::json::parse(data, nullptr, false);
    return event;
  }
  return std::nullopt;
}

bool ScriptedListener::ended(std::chrono::milliseconds timeout) {
  // "\r\n0\r\n\r\n" is the zero-length chunk that ends a chunked body, so either it or a closed
  // connection means the stream ended.
  std::string rest = conn_.read_until("\r\n0\r\n\r\n", timeout);
  return conn_.closed() || rest.ends_with("\r\n0\r\n\r\n");
}

}  // namespace keplux::test
