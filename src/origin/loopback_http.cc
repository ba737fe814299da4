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

// A chunk-size line holds a few hex digits and perhaps an extension nobody here reads.
constexpr std::size_t kMaxChunkLineBytes = 4096;
// More than any answer may hold (1 MiB), less than anything that could overflow a count.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 40;
constexpr std::size_t kMaxLengthDigits = 18;
constexpr std::size_t kMaxKeptConnections = 4;
constexpr std::size_t kReceiveBufferBytes = 65536;

constexpr std::uint16_t kDefaultHttpPort = 80;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HTTP/1.x NNN[ reason]": the status, and whether the answer speaks HTTP/1.1.
std::optional<int> parse_status_line(std::string_view line, bool& http11) {
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
  if (line[7] != '0' && line[7] != '1') return std::nullopt;
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return std::nullopt;
  if (line.size() > 12 && (line[12] != ' ' || !is_valid_header_value(line.substr(13)))) {
    return std::nullopt;
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  http11 = line[7] == '1';
  return status;
}

// True when a comma-separated header value lists `token` (compared without regard to case).
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_ascii_case(trim_spaces_and_tabs(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// How the body of an answer is delimited, from its head; nothing when the head contradicts
// itself. Two lengths, a length beside chunks, or a coding other than chunked are refused
// rather than guessed at: a wrong guess would read part of one answer as the next.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};
std::optional<Framing> framing_of(const HeaderList& headers) {
  const std::string* length = nullptr;
  const std::string* coding = nullptr;
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, "content-length")) {
      if (length != nullptr) return std::nullopt;
      length = &h.value;
    } else if (equals_ignoring_ascii_case(h.name, "transfer-encoding")) {
      if (coding != nullptr) return std::nullopt;
      coding = &h.value;
    }
  }
  Framing framing;
  if (coding != nullptr) {
    if (length != nullptr || !equals_ignoring_ascii_case(*coding, "chunked")) return std::nullopt;
    framing.chunked = true;
  } else if (length != nullptr) {
    if (length->empty() || length->size() > kMaxLengthDigits ||
        !std::all_of(length->begin(), length->end(), is_digit)) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (char c : *length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    framing.length = n;
  }
  return framing;
}

}  // namespace

State ResponseParser::fail(State why) {
  state_ = why;
  return state_;
}

State ResponseParser::complete() {
  state_ = State::kDone;
  stage_ = Stage::kEnd;
  return state_;
}

State ResponseParser::body_bytes(std::string_view bytes, const ResponseSink& sink) {
  if (!bytes.empty() && sink.on_body && !sink.on_body(bytes)) return fail(State::kStopped);
  return state_;
}

State ResponseParser::take_head_line(std::string_view line, const ResponseSink& sink) {
  if (!status_seen_) {
    auto status = parse_status_line(line, http11_);
    if (!status) return fail(State::kMalformed);
    head_.status = *status;
    head_.headers.clear();
    head_.headers.reserve(16);
    status_seen_ = true;
    return state_;
  }
  if (!line.empty()) {
    // A line that starts with white space continues the one before it (obsolete folding); it
    // is refused, as is any line that isn't "name: value".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) {
      return fail(State::kMalformed);
    }
    std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (!is_valid_header_value(value)) return fail(State::kMalformed);
    head_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return state_;
  }
  // The end of a head. An interim answer (100 Continue, 103 Early Hints) is passed over and
  // the final one awaited; a protocol switch was never asked for, and what follows it is not
  // HTTP at all.
  if (head_.status < 200) {
    if (head_.status == 101) return fail(State::kMalformed);
    status_seen_ = false;
    head_lines_ = 0;
    return state_;
  }
  return start_body(sink);
}

State ResponseParser::start_body(const ResponseSink& sink) {
  std::optional<Framing> framing = framing_of(head_.headers);
  if (!framing) return fail(State::kMalformed);
  for (const Header& h : head_.headers) {
    if (equals_ignoring_ascii_case(h.name, "connection") && lists_token(h.value, "close")) {
      connection_close_ = true;
    }
  }
  head_received_ = true;
  if (sink.on_head && !sink.on_head(head_)) return fail(State::kStopped);
  const bool no_body = head_request_ || head_.status == 204 || head_.status == 304;
  if (no_body || (framing->length && *framing->length == 0)) return complete();
  if (framing->chunked) {
    stage_ = Stage::kChunkSize;
  } else if (framing->length) {
    stage_ = Stage::kLengthBody;
    left_ = *framing->length;
  } else {
    stage_ = Stage::kCloseBody;
    close_delimited_ = true;
  }
  return state_;
}

State ResponseParser::take_chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const int value = hex_value(line[digits]);
    if (value < 0) break;
    size = size * 16 + static_cast<std::uint64_t>(value);
    if (size > kMaxChunkSize) return fail(State::kMalformed);
  }
  if (digits == 0) return fail(State::kMalformed);
  // Extensions (";name=value") are allowed and ignored; nothing else may follow the size.
  std::string_view rest = trim_spaces_and_tabs(line.substr(digits));
  if (!rest.empty() && (rest.front() != ';' || !is_valid_header_value(rest))) {
    return fail(State::kMalformed);
  }
  if (size == 0) {
    stage_ = Stage::kTrailers;
    head_bytes_ = 0;
    head_lines_ = 0;
  } else {
    stage_ = Stage::kChunkData;
    left_ = size;
  }
  return state_;
}

State ResponseParser::feed(std::string_view bytes, const ResponseSink& sink) {
  if (state_ == State::kDone && !bytes.empty()) surplus_ = true;
  while (state_ == State::kMore && !bytes.empty()) {
    if (stage_ == Stage::kLengthBody || stage_ == Stage::kChunkData) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      if (body_bytes(bytes.substr(0, n), sink) != State::kMore) break;
      bytes.remove_prefix(n);
      left_ -= n;
      if (left_ == 0) {
        if (stage_ == Stage::kLengthBody) {
          complete();
        } else {
          stage_ = Stage::kChunkEnd;
        }
      }
      continue;
    }
    if (stage_ == Stage::kCloseBody) {
      body_bytes(bytes, sink);
      bytes = {};
      continue;
    }
    // The line-by-line stages: head, chunk sizes, the line end after a chunk, trailers.
    const std::size_t newline = bytes.find('\n');
    const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    const bool in_head = stage_ == Stage::kHead || stage_ == Stage::kTrailers;
    if (in_head) {
      head_bytes_ += take;
      if (head_bytes_ > kMaxLoopbackHeadBytes) {
        fail(stage_ == Stage::kHead ? State::kHeadTooLarge : State::kMalformed);
        break;
      }
    } else if (line_.size() + take > kMaxChunkLineBytes) {
      fail(State::kMalformed);
      break;
    }
    // A line that arrived whole is read where it lies; only one split across reads is copied.
    std::string_view line;
    if (line_.empty() && newline != std::string_view::npos) {
      line = bytes.substr(0, take);
    } else {
      line_.append(bytes.substr(0, take));
      if (newline != std::string_view::npos) line = line_;
    }
    bytes.remove_prefix(take);
    if (newline == std::string_view::npos) continue;

    // A line ends at a line feed, after an optional carriage return; a carriage return
    // anywhere else is refused by the checks of each kind of line.
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_head && !line.empty() && ++head_lines_ > kMaxLoopbackHeadLines) {
      fail(stage_ == Stage::kHead ? State::kHeadTooLarge : State::kMalformed);
      break;
    }
    switch (stage_) {
      case Stage::kHead:
        take_head_line(line, sink);
        break;
      case Stage::kChunkSize:
        take_chunk_size(line);
        break;
      case Stage::kChunkEnd:
        if (line.empty()) {
          stage_ = Stage::kChunkSize;
        } else {
          fail(State::kMalformed);
        }
        break;
      case Stage::kTrailers:
        // Trailer fields are read past, not kept: nothing downstream would honour them.
        if (line.empty()) complete();
        break;
      default:
        break;
    }
    line_.clear();
  }
  if (state_ == State::kDone && !bytes.empty()) surplus_ = true;
  return state_;
}

State ResponseParser::finish(const ResponseSink&) {
  if (state_ != State::kMore) return state_;
  if (stage_ == Stage::kCloseBody) return complete();
  return fail(State::kMalformed);
}

bool ResponseParser::reusable() const {
  return state_ == State::kDone && !close_delimited_ && http11_ && !connection_close_ &&
         !surplus_;
}

// ---------------------------------------------------------------------------------------------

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
