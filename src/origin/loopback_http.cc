#include "origin/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/ascii.h"

namespace keplux {
namespace {

using Clock = std::chrono::steady_clock;
using State = ResponseParser::State;

constexpr std::size_t kMaxKeptConnections = 4;
constexpr std::size_t kReceiveBufferBytes = 65536;
constexpr std::uint16_t kDefaultHttpPort = 80;

}  // namespace

std::string loopback_request_head(const LoopbackRequest& request) {
  if (!is_header_name(request.method) || request.target.empty() ||
      !std::all_of(request.target.begin(), request.target.end(),
                   [](char c) { return c > 0x20 && c < 0x7f; })) {
    return {};
  }
  const bool bodied = !request.body.empty() || request.method == "POST" ||
                      request.method == "PUT" || request.method == "PATCH";
  if (bodied && request.method == "HEAD") return {};

  std::string out;
  out.reserve(256 + request.target.size());
  out += request.method;
  out += ' ';
  out += request.target;
  out += " HTTP/1.1\r\n";
  auto line = [&](std::string_view name, std::string_view value) {
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  };
  if (find_header(request.headers, "Host") == nullptr) {
    std::string host = request.host;
    if (request.port != kDefaultHttpPort) host += ':' + std::to_string(request.port);
    line("Host", host);
  }
  for (const Header& h : request.headers) {
    if (!is_header_name(h.name) || !is_valid_header_value(h.value)) return {};
    // The body's framing is this client's own; a second length would split the stream.
    if (equals_ignoring_ascii_case(h.name, "content-length") ||
        equals_ignoring_ascii_case(h.name, "transfer-encoding")) {
      return {};
    }
    line(h.name, h.value);
  }
  // The program's fixed identity and defaults, as every other request of it carries them.
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"User-Agent", kUserAgent},
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
  };
  for (const auto& [name, value] : kDefaults) {
    if (find_header(request.headers, name) == nullptr) line(name, value);
  }
  if (bodied) line("Content-Length", std::to_string(request.body.size()));
  out += "\r\n";
  return out;
}

namespace {

// The socket address of a loopback literal; nothing for any other address, so that whatever
// the caller passes, this client never leaves the machine.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
std::optional<Address> loopback_address(std::string_view host, std::uint16_t port) {
  Address address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string text(host);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    if ((ntohl(v4.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    return address;
  }
  return std::nullopt;
}

// Milliseconds left until `deadline` for poll(), rounded up so a last fraction still waits.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits for `events` on `fd` until the deadline; false on time-out or a poll failure.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int wait = millis_left(deadline);
    if (wait <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

UniqueFd connect_to(const Address& address, Clock::time_point deadline) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // The request goes out in one write and the answer is awaited: nothing to gather up.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return fd;
  }
  if (errno != EINPROGRESS && errno != EINTR) return {};
  if (!wait_for(fd.get(), POLLOUT, deadline)) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  return fd;
}

// Sends the head and the body, in one write when the socket takes it all.
bool send_all(int fd, std::string_view head, std::string_view body, Clock::time_point deadline) {
  std::size_t sent = 0;
  const std::size_t total = head.size() + body.size();
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      const std::size_t from = sent - head.size();
      parts[count++] = {const_cast<char*>(body.data() + from), body.size() - from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool is_read_only(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

LoopbackConnections::LoopbackConnections(std::chrono::milliseconds timeout)
    : timeout_(timeout), buffer_(kReceiveBufferBytes) {}

UniqueFd LoopbackConnections::take_kept(const std::string& host, std::uint16_t port) {
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [&](const Kept& k) { return k.port == port && k.host == host; });
  if (it == kept_.end()) return {};
  UniqueFd fd = std::move(it->fd);
  kept_.erase(it);
  // An idle connection has nothing to read. Anything there (the end of the stream as the
  // service closed it, or bytes nobody asked for) means it can't carry a request.
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return {};
  return fd;
}

void LoopbackConnections::keep(const std::string& host, std::uint16_t port, UniqueFd fd) {
  std::erase_if(kept_, [&](const Kept& k) { return k.port == port && k.host == host; });
  if (kept_.size() >= kMaxKeptConnections) kept_.erase(kept_.begin());
  kept_.push_back(Kept{host, port, std::move(fd)});
}

LoopbackResult LoopbackConnections::exchange(const LoopbackRequest& request,
                                             const ResponseSink& sink) {
  using End = LoopbackResult::End;
  const Clock::time_point deadline = Clock::now() + timeout_;
  LoopbackResult result;
  const std::string head = loopback_request_head(request);
  const std::optional<Address> address = loopback_address(request.host, request.port);
  if (head.empty() || !address) return result;

  // Only a read may meet a kept connection, since only a read may be sent twice (see the class
  // comment); a changing request leaves the kept ones for the reads after it.
  UniqueFd fd;
  if (is_read_only(request.method)) fd = take_kept(request.host, request.port);
  bool reused = static_cast<bool>(fd);
  while (true) {
    if (!fd) {
      fd = connect_to(*address, deadline);
      if (!fd) return result;
      reused = false;
    }
    // On a new connection a failed send still leaves an early answer (a refusal sent before the
    // whole body arrived) to be read; the connection is then spent, whatever the answer says.
    const bool sent = send_all(fd.get(), head, request.body, deadline);
    if (!sent && reused) {
      fd.reset();
      continue;
    }
    ResponseParser parser(request.method == "HEAD");
    bool answered = false;  // a byte of the answer came
    bool retry = false;
    while (parser.state() == State::kMore) {
      if (!wait_for(fd.get(), POLLIN, deadline)) break;
      const ssize_t n = ::recv(fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0 && !answered && reused) {
        // The service closed the kept connection before it saw the request.
        retry = true;
        break;
      }
      if (n < 0) break;
      if (n == 0) {
        parser.finish(sink);
        break;
      }
      answered = true;
      parser.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), sink);
    }
    if (retry) {
      fd.reset();
      continue;
    }
    switch (parser.state()) {
      case State::kDone:
        result.end = End::kComplete;
        if (sent && parser.reusable()) keep(request.host, request.port, std::move(fd));
        break;
      case State::kStopped:
        result.end = End::kStopped;
        break;
      case State::kHeadTooLarge:
        result.end = End::kHeadTooLarge;
        break;
      default:  // malformed, cut short, or out of time
        result.end = parser.head_received() ? End::kIncomplete : End::kUnavailable;
        break;
    }
    if (parser.head_received()) result.head = parser.take_head();
    return result;
  }
}

}  // namespace keplux
