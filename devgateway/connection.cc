#include "connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "request_head.h"

namespace keplux::devgw {

using Clock = std::chrono::steady_clock;

struct LoopbackServer::Conn {
  UniqueFd fd;
  std::string peer;  // numeric address, as accepted
  int peer_port = 0;
  std::string in;          // received and not yet consumed; `pos` is the next byte
  size_t pos = 0;
  bool idle = true;        // between requests, nothing of the next one received
  bool in_worker = false;  // a worker owns it; the accepting thread doesn't touch it
  bool watched = false;    // in the epoll set
  uint32_t mask = 0;       // the events it is registered for there (see watch)
  uint32_t wanted = 0;     // the events the accepting thread waits for now: part of `mask`
  bool awaiting_body = false;  // the accepting thread holds a head and waits for its body
  // When the body it waits for last grew (or the wait began): a worker that takes the wait
  // over waits only what is left of the read time-out from then, once.
  Clock::time_point body_bytes_at;
  Clock::time_point deadline;
  size_t served = 0;
  bool peer_closed = false;  // the accepting thread read the end of the client's bytes
  // A worker that served a request waits a moment for the next one on the connection: unless
  // the accepting thread may serve that itself (see LoopAnswer).
  bool worker_lingers = false;

  // Served on the accepting thread (see LoopbackServer::serve_on_loop).
  enum class Phase { kReading, kParked, kWriting };
  Phase phase = Phase::kReading;
  uint64_t ticket = 0;
  Parking parking;
  std::string parked_request;  // head and body, for a worker should the answer be declined
  std::string answer_head;     // replayed through httplib to write the answer (see replay_head)
  bool parked_last = false;
  // Whether the client may be sent an interim answer should it end its side while it waits
  // (see current_client_left): once, and to HTTP/1.1 clients only.
  bool parked_may_ask = false;
  std::string out;  // a reply the socket hasn't taken yet, from `out_pos`
  size_t out_pos = 0;
  bool close_after_out = false;

  std::string_view unread() const { return std::string_view(in).substr(pos); }
  void compact() {
    in.erase(0, pos);
    pos = 0;
  }
};

namespace {

thread_local ConnectionControl* tls_connection = nullptr;

// A request run through httplib on the accepting thread: either offered to the loop handler,
// or replayed with the answer it was parked for (`fill`).
struct LoopPass {
  std::string_view body;
  uint64_t ticket = 0;
  const ReplyFiller* fill = nullptr;
  bool handled = false;
  LoopAnswer answer = LoopAnswer::kDecline;
  Parking parking;
  std::string answer_head;  // a parked request's
  bool may_ask = false;     // a parked request's client may be sent an interim answer
};
thread_local LoopPass* tls_loop_pass = nullptr;
// The server whose accepting thread this is.
thread_local const void* tls_loop_server = nullptr;

constexpr size_t kReadChunk = 16384;
constexpr int kSliceMs = 100;                     // how often a waiting read looks at stop()
constexpr int kLingerMs = 20;                      // a worker's wait for the next request
constexpr size_t kPendingWriteLimit = 16384;      // a reply head held back to join its body
constexpr size_t kKeptBufferBytes = 65536;        // what an idle connection keeps of its buffers

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Receives what is there without waiting. False when the peer closed or the connection failed.
// A short read ends it: the socket is then most likely drained, and asking again only to hear
// EAGAIN would cost a system call on every request. Anything that arrives later wakes the
// caller's wait as usual.
bool receive_available(int fd, std::string& into, size_t limit) {
  while (into.size() < limit) {
    const size_t old = into.size();
    ssize_t n = 0;
    // Grows without filling the new room first: zeroing a whole chunk for every read cost
    // more than the read's copy.
    into.resize_and_overwrite(old + kReadChunk, [&](char* data, size_t) {
      n = ::recv(fd, data + old, kReadChunk, MSG_DONTWAIT);
      return old + (n > 0 ? size_t(n) : 0);
    });
    if (n > 0) {
      if (size_t(n) < kReadChunk) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Sends all of `iov`, waiting for room up to `timeout_ms` each time. False on failure. With
// `sent_now` it doesn't wait: it sends what the socket takes and adds its size there.
bool send_all(int fd, iovec* iov, int count, int timeout_ms, size_t* sent_now = nullptr) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      bool full = errno == EAGAIN || errno == EWOULDBLOCK;
      if (full && sent_now != nullptr) return true;
      if (full && wait_for(fd, POLLOUT, timeout_ms)) continue;
      return false;
    }
    if (sent_now != nullptr) *sent_now += size_t(n);
    size_t sent = size_t(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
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

// The end of a complete head at the front of `bytes` (just past its blank line), or 0.
size_t head_length(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

// httplib answers 416 to a request whose Range it can't read (a unit other than bytes, or
// bytes written wrong) before any handler sees it: a published site would refuse what HTTP
// says it ignores, and an Origin listener would never get the request. So httplib is given
// each Range field under this name, which no client can send (it isn't a token), and the
// handler that runs before routing names it Range again and reads the ranges itself. As long
// as "Range", so that no line grows past the length httplib takes.
constexpr std::string_view kHiddenRange = "R@nge";

// Where the next Range field of the `size` bytes of head at `at` in `bytes` is named, from
// `from`; npos when no other.
size_t next_range_field(std::string_view bytes, size_t at, size_t size, size_t from) {
  const size_t end = at + size;
  size_t line = bytes.find("\r\n", std::max(at, from));  // the end of the line before
  while (line != std::string_view::npos && line + 2 + 6 <= end) {
    if (equals_ignoring_ascii_case(bytes.substr(line + 2, 6), "range:")) return line + 2;
    line = bytes.find("\r\n", line + 2);
  }
  return std::string_view::npos;
}

// Renames the Range fields of the head at `at` in `bytes` (see kHiddenRange).
void hide_range_fields(std::string& bytes, size_t at, size_t size) {
  for (size_t name = next_range_field(bytes, at, size, at); name != std::string::npos;
       name = next_range_field(bytes, at, size, name)) {
    bytes.replace(name, kHiddenRange.size(), kHiddenRange);
  }
}

// Names the hidden Range fields of `req` Range again, and takes the ranges that httplib would
// have read from the first one (the others are ignored, as httplib ignores them); nothing
// when it can't read them.
void restore_range_fields(httplib::Request& req) {
  auto [from, to] = req.headers.equal_range(std::string(kHiddenRange));
  if (from == to) return;
  std::vector<std::string> values;
  for (auto it = from; it != to; ++it) values.push_back(std::move(it->second));
  req.headers.erase(from, to);
  httplib::Ranges ranges;
  if (httplib::detail::parse_range_header(values.front(), ranges)) req.ranges = std::move(ranges);
  for (std::string& value : values) req.headers.emplace("Range", std::move(value));
}

// httplib refuses a request whose target holds a second '?', which a query may hold. So each
// '?' after the first is given to httplib as this byte, which no client can send in a target
// (check_request_head refuses controls there), and the handler that runs before routing turns
// it back. One byte for one, so that the head keeps its length.
constexpr char kHiddenQuestionMark = '\x01';

// Where the target of the head at `at` in `bytes` holds its first '?' and where it ends; the
// head has passed check_request_head, so its request line is METHOD SP target SP version.
std::pair<size_t, size_t> query_span(std::string_view bytes, size_t at) {
  const size_t line_end = bytes.find("\r\n", at);
  const size_t target = bytes.find(' ', at) + 1;
  const size_t target_end = bytes.rfind(' ', line_end);
  return {bytes.find('?', target), target_end};
}

bool has_extra_question_marks(std::string_view head) {
  auto [first, end] = query_span(head, 0);
  return first < end && head.substr(first + 1, end - first - 1).find('?') != std::string_view::npos;
}

// Hides every '?' after the first in the target of the head at `at` in `bytes`.
void hide_extra_question_marks(std::string& bytes, size_t at) {
  auto [first, end] = query_span(bytes, at);
  if (first >= end) return;  // no query
  for (size_t i = first + 1; i < end; ++i) {
    if (bytes[i] == '?') bytes[i] = kHiddenQuestionMark;
  }
}

// Turns the hidden question marks of `req` back (see kHiddenQuestionMark), in the target and in
// the query parameters httplib read from it.
void restore_question_marks(httplib::Request& req) {
  if (req.target.find(kHiddenQuestionMark) == std::string::npos) return;
  std::ranges::replace(req.target, kHiddenQuestionMark, '?');
  httplib::Params params;
  for (const auto& [hidden_name, hidden_value] : req.params) {
    std::string name = hidden_name;
    std::string value = hidden_value;
    std::ranges::replace(name, kHiddenQuestionMark, '?');
    std::ranges::replace(value, kHiddenQuestionMark, '?');
    params.emplace(std::move(name), std::move(value));
  }
  req.params = std::move(params);
}

// httplib drops a header field whose value is empty, which HTTP allows, and percent-decodes
// every other value, so that "Cookie: a=%3D" would reach a handler (and an Origin listener)
// as "a==". Whether a head has such a field: one with a '%', or with nothing after its colon
// but spaces and tabs. (A ':' at the end of a value may be taken for one; that costs only the
// reading of restore_raw_fields.)
bool has_fields_httplib_changes(std::string_view head) {
  std::string_view fields = head.substr(std::min(head.find("\r\n"), head.size()));
  if (fields.find('%') != std::string_view::npos) return true;
  for (size_t end = fields.find("\r\n", 2); end != std::string_view::npos;
       end = fields.find("\r\n", end + 2)) {
    size_t at = end;
    while (at > 0 && (fields[at - 1] == ' ' || fields[at - 1] == '\t')) --at;
    if (at > 0 && fields[at - 1] == ':') return true;
  }
  return false;
}

// Gives each field of `head` that httplib changed (see has_fields_httplib_changes) its value as
// it came, in the order the head has them. The head has passed check_request_head: its lines
// end in CR LF, and each field line has its colon.
void restore_raw_fields(httplib::Request& req, std::string_view head) {
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Field> fields;
  std::vector<std::string_view> changed;
  size_t line = head.find("\r\n") + 2;
  for (size_t end = head.find("\r\n", line); end != std::string_view::npos && end > line;
       line = end + 2, end = head.find("\r\n", line)) {
    std::string_view text = head.substr(line, end - line);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    Field field{text.substr(0, colon), trim_spaces_and_tabs(text.substr(colon + 1))};
    fields.push_back(field);
    bool already = std::ranges::any_of(
        changed, [&](std::string_view name) { return equals_ignoring_ascii_case(name, field.name); });
    if (!already && (field.value.empty() || field.value.find('%') != std::string_view::npos)) {
      changed.push_back(field.name);
    }
  }
  for (std::string_view name : changed) {
    // httplib's own entries for the connection's addresses aren't a client's to replace.
    bool own = false;
    for (std::string_view mine : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
      own = own || equals_ignoring_ascii_case(name, mine);
    }
    if (own) continue;
    req.headers.erase(std::string(name));
    for (const Field& field : fields) {
      if (equals_ignoring_ascii_case(field.name, name)) {
        req.headers.emplace(std::string(field.name), std::string(field.value));
      }
    }
  }
}

// httplib reads a chunked body up to its last chunk and then takes only the empty line that
// ends it: a trailer section (fields after the last chunk, which HTTP allows) had the body
// refused. This follows the chunked framing of the bytes httplib reads and leaves the
// trailer's field lines out, so that it sees the empty line after them. Their content is
// dropped, as HTTP lets a recipient do with trailer fields it has no use for. A size line that
// isn't plain hex digits ends the following: httplib then reads the rest as it always has
// (and refuses what it can't read).
class TrailerFilter {
 public:
  // Keeps in place the part of `data` that httplib is to see; its new size, or nothing when
  // the trailer is malformed or larger than a head may be.
  std::optional<size_t> filter(char* data, size_t size) {
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
      if (state_ == State::kData || state_ == State::kThrough) {
        size_t n = state_ == State::kThrough ? size - i : size_t(std::min<uint64_t>(left_, size - i));
        std::memmove(data + kept, data + i, n);
        kept += n;
        i += n - 1;
        left_ -= state_ == State::kData ? n : 0;
        if (state_ == State::kData && left_ == 0) state_ = State::kDataCR;
        continue;
      }
      const char c = data[i];
      if (is_trailer_state()) {
        if (++trailer_bytes_ > kMaxRequestHead || !step_trailer(c)) return std::nullopt;
        if (state_ != State::kLastLF) continue;  // a field's byte, left out
      } else {
        step_framing(c);
      }
      data[kept++] = c;
    }
    return kept;
  }

 private:
  enum class State {
    kSize, kExtension, kSizeLF, kData, kDataCR, kDataLF,
    kTrailerStart, kTrailerName, kTrailerValue, kTrailerLF, kLastLF, kThrough
  };

  bool is_trailer_state() const {
    return state_ == State::kTrailerStart || state_ == State::kTrailerName ||
           state_ == State::kTrailerValue || state_ == State::kTrailerLF;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void step_framing(char c) {
    switch (state_) {
      case State::kSize:
        if (int digit = hex_value(c); digit >= 0 && size_ < (uint64_t(1) << 56)) {
          size_ = size_ * 16 + uint64_t(digit);
          digits_ = true;
        } else if (digits_ && c == ';') {
          state_ = State::kExtension;
        } else if (digits_ && c == '\r') {
          state_ = State::kSizeLF;
        } else {
          state_ = State::kThrough;
        }
        return;
      case State::kExtension:
        if (c == '\n') end_size_line();
        return;
      case State::kSizeLF:
        if (c == '\n') return end_size_line();
        state_ = State::kThrough;
        return;
      case State::kDataCR:
        state_ = c == '\r' ? State::kDataLF : State::kThrough;
        return;
      case State::kDataLF:
        state_ = c == '\n' ? State::kSize : State::kThrough;
        return;
      case State::kLastLF:
      default:
        state_ = State::kThrough;  // the body ends here; httplib reads no further
        return;
    }
  }

  void end_size_line() {
    left_ = size_;
    state_ = size_ == 0 ? State::kTrailerStart : State::kData;
    size_ = 0;
    digits_ = false;
  }

  // False on a malformed trailer line: each is a field name, a colon and a value without
  // control characters, ended by CR LF.
  bool step_trailer(char c) {
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kLastLF;
          return true;
        }
        state_ = State::kTrailerName;
        return is_token_char(c);
      case State::kTrailerName:
        if (c == ':') {
          state_ = State::kTrailerValue;
          return true;
        }
        return is_token_char(c);
      case State::kTrailerValue:
        if (c == '\r') {
          state_ = State::kTrailerLF;
          return true;
        }
        return (u >= 0x20 || c == '\t') && u != 0x7f;
      case State::kTrailerLF:
        state_ = State::kTrailerStart;
        return c == '\n';
      default:
        return false;
    }
  }

  State state_ = State::kSize;
  uint64_t size_ = 0;
  bool digits_ = false;
  uint64_t left_ = 0;
  size_t trailer_bytes_ = 0;
};

// One request's view of a connection for httplib: bytes already received come first, then the
// socket. Reads give up on stop(), after the read time-out, or when a body arrives slower than
// the minimum rate; the first small write (the reply head) waits to go out with the next one.
// Both addresses are known from the accept (the listening socket is bound to one address), so
// no request asks the kernel for them again.
// What every stream of a request on a connection tells httplib about it.
class ConnAddresses : public httplib::Stream {
 public:
  ConnAddresses(const LoopbackServer::Conn& conn, const std::string& local_ip, int local_port)
      : addressed_(conn), local_ip_(local_ip), local_port_(local_port) {}

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = addressed_.peer;
    port = addressed_.peer_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }

  socket_t socket() const override { return addressed_.fd.get(); }

 private:
  const LoopbackServer::Conn& addressed_;
  const std::string& local_ip_;
  int local_port_;
};

class ConnStream : public ConnAddresses {
 public:
  ConnStream(LoopbackServer::Conn& conn, const ServerLimits& limits,
             const std::atomic<bool>& stopping, const std::string& local_ip, int local_port)
      : ConnAddresses(conn, local_ip, local_port), conn_(conn), limits_(limits),
        stopping_(stopping), started_(Clock::now()),
        wait_from_(std::exchange(conn.body_bytes_at, Clock::time_point())) {}

  // The request's body, after its `head_size` bytes of head, is chunked: its trailer fields are
  // left out of what httplib reads (see TrailerFilter).
  void drop_trailer_fields(size_t head_size) {
    head_left_ = head_size;
    trailers_.emplace();
  }

  bool is_readable() const override {
    return conn_.pos < conn_.in.size() || wait_readable();
  }

  bool is_writable() const override {
    // Called before each piece of a streamed reply: what was held back goes out now.
    return const_cast<ConnStream*>(this)->flush() &&
           wait_for(fd(), POLLOUT, int(limits_.read_timeout.count()));
  }

  ssize_t read(char* ptr, size_t size) override {
    while (true) {
      ssize_t n = read_bytes(ptr, size);
      if (n <= 0 || !trailers_) return n;
      size_t head = std::min(head_left_, size_t(n));
      head_left_ -= head;
      std::optional<size_t> kept = trailers_->filter(ptr + head, size_t(n) - head);
      if (!kept) return failed(-1);
      // Only trailer bytes came: read on, as httplib takes nothing read for the end.
      if (head + *kept > 0) return ssize_t(head + *kept);
    }
  }

  ssize_t read_bytes(char* ptr, size_t size) {
    if (conn_.pos < conn_.in.size()) return take(ptr, size);
    if (!flush() || !wait_readable() || !within_rate()) return failed(-1);
    if (size >= kReadChunk) return counted(receive(ptr, size));
    conn_.pos = 0;
    ssize_t n = 0;
    conn_.in.resize_and_overwrite(kReadChunk, [&](char* data, size_t) {
      n = receive(data, kReadChunk);
      return n > 0 ? size_t(n) : 0;
    });
    if (n <= 0) return failed(n);
    read_ += uint64_t(n);
    return take(ptr, size);
  }

  // Whether a read of the request came short (a body that stopped coming, say): where the
  // next request would start is then unknown, so the connection ends after the reply.
  bool read_failed() const { return read_failed_; }

  ssize_t write(const char* ptr, size_t size) override {
    if (first_write_) {
      first_write_ = false;
      if (size <= kPendingWriteLimit) {
        pending_.assign(ptr, size);
        return ssize_t(size);
      }
    }
    iovec iov[2];
    int count = 0;
    if (!pending_.empty()) iov[count++] = {pending_.data(), pending_.size()};
    iov[count++] = {const_cast<char*>(ptr), size};
    bool ok = send_all(fd(), iov, count, int(limits_.read_timeout.count()));
    pending_.clear();
    return ok ? ssize_t(size) : -1;
  }

  bool flush() {
    if (pending_.empty()) return true;
    iovec iov{pending_.data(), pending_.size()};
    bool ok = send_all(fd(), &iov, 1, int(limits_.read_timeout.count()));
    pending_.clear();
    return ok;
  }

 private:
  int fd() const { return conn_.fd.get(); }

  ssize_t take(char* ptr, size_t size) {
    size_t n = std::min(size, conn_.in.size() - conn_.pos);
    std::memcpy(ptr, conn_.in.data() + conn_.pos, n);
    conn_.pos += n;
    return ssize_t(n);
  }

  ssize_t counted(ssize_t n) {
    if (n > 0) read_ += uint64_t(n);
    return failed(n);
  }

  ssize_t failed(ssize_t n) {
    if (n <= 0) {
      read_failed_ = true;
      // Told before the answer goes out, which must then say that the connection closes.
      if (tls_connection) tls_connection->read_failed = true;
    }
    return n;
  }

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd(), ptr, size, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Waits in slices so that stop() is noticed; false after the read time-out (the first wait
  // of a body the accepting thread waited for counts from its last bytes there).
  bool wait_readable() const {
    Clock::time_point from = std::exchange(wait_from_, Clock::time_point());
    auto deadline = (from == Clock::time_point() ? Clock::now() : from) + limits_.read_timeout;
    while (!stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (wait_for(fd(), POLLIN, std::min<int>(kSliceMs, int(left.count())))) return true;
    }
    return false;
  }

  // A body may take 10 s plus one second per `min_body_rate` bytes: a client that sends a
  // byte now and then can't keep a worker for ever.
  bool within_rate() const {
    auto allowed = std::chrono::seconds(10) +
                   std::chrono::milliseconds(read_ * 1000 / std::max<uint64_t>(limits_.min_body_rate, 1));
    return Clock::now() - started_ <= allowed;
  }

  LoopbackServer::Conn& conn_;
  const ServerLimits& limits_;
  const std::atomic<bool>& stopping_;
  Clock::time_point started_;
  mutable Clock::time_point wait_from_;
  uint64_t read_ = 0;
  bool read_failed_ = false;
  size_t head_left_ = 0;
  std::optional<TrailerFilter> trailers_;
  bool first_write_ = true;
  std::string pending_;
};

// A request held in memory in full, for httplib to read; what it writes is collected in `out`.
class HeldRequest : public ConnAddresses {
 public:
  HeldRequest(std::string_view request, const LoopbackServer::Conn& conn,
              const std::string& local_ip, int local_port)
      : ConnAddresses(conn, local_ip, local_port), request_(request) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // httplib reads a head's lines a byte at a time.
    if (size == 1 && pos_ < request_.size()) {
      *ptr = request_[pos_++];
      return 1;
    }
    size_t n = std::min(size, request_.size() - pos_);
    std::memcpy(ptr, request_.data() + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return ssize_t(size);
  }

  std::string out;

 private:
  std::string_view request_;
  size_t pos_ = 0;
};

}  // namespace

bool ParkedReply::operator()(ReplyFiller fill) const {
  return server_->complete(ticket_, std::move(fill));
}

// A plain futex: one system call to sleep and one to wake, where the library's semaphores spin
// and yield first, which on a busy machine costs more than it saves.
void LoopbackServer::Worker::wait() {
  while (woken.exchange(0, std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void LoopbackServer::Worker::wake() {
  woken.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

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

namespace {

constexpr std::string_view kInterimAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// Sends the interim answer that tells a client which ended its side from one that has gone:
// only whole (a part would spoil the answer after it), and without waiting. False when it
// didn't go out.
bool send_interim_answer(int fd) {
  ssize_t n = ::send(fd, kInterimAnswer.data(), kInterimAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == ssize_t(kInterimAnswer.size());
}

}  // namespace

bool current_client_left() {
  ConnectionControl* c = tls_connection;
  if (!c || c->dropped) return true;
  pollfd p{c->fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  if (c->interim_sent) return false;
  // An HTTP/1.0 client can't be asked (it may not be sent an interim answer), so the end of its
  // side counts as its leaving, which it nearly always is: a half-closing HTTP/1.0 client is
  // rarer than one that gave up, and each one that stayed would hold a listener's slot.
  if (!c->request || c->request->version != "HTTP/1.1") return true;
  c->interim_sent = true;
  return !send_interim_answer(c->fd);
}

void run_after_response(std::function<void()> work) {
  ConnectionControl* c = tls_connection;
  if (c == nullptr || c->after_response) {
    work();  // one piece of follow-up work per reply is all the handlers need
    return;
  }
  c->after_response = std::move(work);
}

void drop_current_connection() {
  ConnectionControl* c = tls_connection;
  if (!c || c->dropped) return;
  c->dropped = true;
  ::shutdown(c->fd, SHUT_RDWR);
}

namespace {

// Sends `pieces` as send_all does; at most eight of them.
bool send_piece_list(int fd, std::initializer_list<std::string_view> pieces, int timeout_ms,
                     size_t* sent_now) {
  iovec iov[8];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (count == 8) return false;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  return send_all(fd, iov, count, timeout_ms, sent_now);
}

}  // namespace

bool send_pieces(int fd, std::initializer_list<std::string_view> pieces,
                 std::chrono::milliseconds timeout) {
  return send_piece_list(fd, pieces, int(timeout.count()), nullptr);
}

bool send_pieces_now(int fd, std::initializer_list<std::string_view> pieces, size_t& sent) {
  sent = 0;
  return send_piece_list(fd, pieces, 0, &sent);
}

void send_reply_as_made() {
  ConnectionControl* c = tls_connection;
  if (!c || !c->request) return;
  // The request is httplib's own object, handed to handlers as const; its writer reads these
  // two again when it writes the reply.
  auto& req = const_cast<httplib::Request&>(*c->request);
  req.ranges.clear();
  req.headers.erase("Accept-Encoding");
}

void close_after_response(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (tls_connection) tls_connection->close_after_response = true;
}

namespace {

// What httplib's writing of an answer reads of its request: the method (no body for HEAD), the
// version and header fields Connection (keep-alive or close), Range (a part, 206) and
// Accept-Encoding (compression). A parked request's answer is written by replaying this head
// rather than the request as it came: the answer comes out the same, and the path, the query
// and every other field aren't parsed a second time.
std::string replay_head(const httplib::Request& req) {
  std::string head = req.method;
  head += " / ";
  head += req.version;
  head += "\r\n";
  for (const char* name : {"Connection", "Range", "Accept-Encoding"}) {
    auto [from, to] = req.headers.equal_range(name);
    for (auto it = from; it != to; ++it) {
      // No space after the colon: httplib kept the value trimmed, so the replayed line is never
      // longer than the one that came in, and never over httplib's limit for a line.
      head += std::string_view(name) == "Range" ? kHiddenRange : std::string_view(it->first);
      head += ':';
      head += it->second;
      head += "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

}  // namespace

LoopbackServer::LoopbackServer(ServerLimits limits) : limits_(limits) {
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  // On the accepting thread, httplib parses the request and writes the reply as it does for a
  // worker; only the routing is ours.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // httplib's own object, handed to handlers as const; it reads the ranges again when it
    // writes the reply.
    if (tls_connection && !tls_connection->head.empty()) {
      restore_raw_fields(const_cast<httplib::Request&>(req), tls_connection->head);
    }
    restore_range_fields(const_cast<httplib::Request&>(req));
    restore_question_marks(const_cast<httplib::Request&>(req));
    if (tls_connection) tls_connection->request = &req;
    LoopPass* pass = tls_loop_pass;
    if (pass == nullptr) return HandlerResponse::Unhandled;
    pass->handled = true;
    if (pass->fill != nullptr) {
      (*pass->fill)(res);
      return HandlerResponse::Handled;
    }
    LoopRequest request{req, pass->body, res, ParkedReply(this, pass->ticket), {}};
    pass->answer = loop_handler_(request);
    if (pass->answer == LoopAnswer::kPark) {
      pass->parking = std::move(request.parking);
      pass->answer_head = replay_head(req);
      pass->may_ask = req.version == "HTTP/1.1";
    }
    return HandlerResponse::Handled;
  });
  // The one place that settles an answer's Connection field, just before its head is written.
  // A handler that refuses a body and httplib (for a client that asked, or the last request
  // allowed) each add their own "close", where one is all a client may get; and only now is
  // it known whether the connection ends after this answer for a reason of the server's own
  // (the request body didn't arrive, stop() came meanwhile). A client told nothing would send
  // its next request into a closing socket.
  set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    ConnectionControl* c = tls_connection;
    bool closing = stopping_ || (c && (c->close_after_response || c->read_failed));
    auto [from, to] = res.headers.equal_range("Connection");
    for (auto it = from; it != to && !closing; ++it) {
      closing = equals_ignoring_ascii_case(it->second, "close");
    }
    if (!closing) return;
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.headers.emplace("Connection", "close");
    // Whoever serves the connection ends it after this answer, as the answer says.
    if (c) c->close_after_response = true;
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::optional<uint16_t> LoopbackServer::bind_and_listen(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    len = sizeof *v6;
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
  // A real backlog: bursts of new connections wait in the kernel instead of being dropped
  // (the kernel caps it at net.core.somaxconn).
  if (::listen(fd.get(), 4096) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                            : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  listen_fd_ = std::move(fd);
  int bound_port = 0;
  numeric_name(addr, len, host_, bound_port);
  // httplib's streamed replies run while this holds a socket, and end once it doesn't.
  svr_sock_ = listen_fd_.get();
  return port_;
}

void LoopbackServer::start() {
  epoll_fd_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listening socket
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_.get(), &ev);
  ev.data.ptr = this;  // the wake-up descriptor
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
  for (size_t i = 0; i < std::max<size_t>(limits_.workers, 1); ++i) {
    Worker* slot = worker_slots_.emplace_back(std::make_unique<Worker>()).get();
    workers_.emplace_back([this, slot] { worker_loop(*slot); });
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::stop() {
  if (stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  if (wake_fd_) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Worker* idle : idle_) idle->wake();
    idle_.clear();
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  worker_slots_.clear();
  std::lock_guard lock(mutex_);
  ready_.clear();
  conns_.clear();
  per_client_.clear();
  listen_fd_ = UniqueFd();
}

void LoopbackServer::accept_loop() {
  tls_loop_server = this;
  epoll_event events[64];
  auto next_sweep = Clock::now();
  while (!stopping_) {
    int n = ::epoll_wait(epoll_fd_.get(), events, 64, kSliceMs);
    for (int i = 0; i < n && !stopping_; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) {
        accept_all();
      } else if (tag == this) {
        uint64_t count = 0;
        wake_pending_.store(false);
        (void)!::read(wake_fd_.get(), &count, sizeof count);
      } else {
        on_event(static_cast<Conn*>(tag), events[i].events);
      }
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + std::chrono::milliseconds(kSliceMs);
    }
    run_completions();
    if (after_turn_) after_turn_();
  }
  // As a worker finishes its current request, answers decided already go out, and those being
  // written are finished.
  run_completions();
  if (after_turn_) after_turn_();
  finish_writing();
  // Connections waiting here for a head, the next request or an answer end now; those with a
  // worker end after their current request.
  std::vector<std::function<void()>> abandoned;
  {
    std::lock_guard lock(mutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->in_worker) {
        ++it;
        continue;
      }
      if (it->second->phase == Conn::Phase::kParked && it->second->parking.on_abandon) {
        abandoned.push_back(std::move(it->second->parking.on_abandon));
      }
      auto peer = per_client_.find(it->second->peer);
      if (peer != per_client_.end() && --peer->second == 0) per_client_.erase(peer);
      it = conns_.erase(it);
    }
    parked_.clear();
    completions_.clear();
  }
  for (auto& on_abandon : abandoned) on_abandon();
}

void LoopbackServer::finish_writing() {
  std::vector<Conn*> writing;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, conn] : conns_) {
      if (!conn->in_worker && conn->phase == Conn::Phase::kWriting) writing.push_back(raw);
    }
  }
  // All of them within one read time-out: a client that has stopped reading holds stop() up
  // that long once, and the others' answers go out meanwhile, not after it.
  const auto deadline = Clock::now() + limits_.read_timeout;
  std::vector<pollfd> polls;
  while (!writing.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    polls.clear();
    for (Conn* conn : writing) polls.push_back({conn->fd.get(), POLLOUT, 0});
    int ready = ::poll(polls.data(), polls.size(), int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    size_t kept = 0;
    for (size_t i = 0; i < writing.size(); ++i) {
      Conn* conn = writing[i];
      if (polls[i].revents != 0) {
        iovec iov{conn->out.data() + conn->out_pos, conn->out.size() - conn->out_pos};
        size_t sent = 0;
        bool open = send_all(conn->fd.get(), &iov, 1, 0, &sent);
        conn->out_pos += sent;
        // Done (or failed): its client learns of the end now, not once the others are done.
        if (!open || conn->out_pos == conn->out.size()) {
          close_conn(conn);
          continue;
        }
      }
      writing[kept++] = conn;
    }
    writing.resize(kept);
  }
}

void LoopbackServer::accept_all() {
  while (Conn* conn = accept_one(false)) watch(conn);
}

LoopbackServer::Conn* LoopbackServer::accept_one(bool for_worker) {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;  // EAGAIN, or out of descriptors: the backlog holds the rest for now
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = UniqueFd(fd);
    numeric_name(addr, len, conn->peer, conn->peer_port);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->idle = false;  // a new connection gets the head time-out, not the idle one
    conn->deadline = Clock::now() + limits_.head_timeout;
    conn->in_worker = for_worker;

    Conn* raw = conn.get();
    bool over = false;
    {
      std::lock_guard lock(mutex_);
      size_t& mine = per_client_[raw->peer];
      over = conns_.size() >= limits_.max_connections || mine >= limits_.max_connections_per_client;
      if (!over) {
        ++mine;
        conns_.emplace(raw, std::move(conn));
      } else if (mine == 0) {
        per_client_.erase(raw->peer);
      }
    }
    if (over) {
      std::string reply = refusal_reply(
          {503, "too_many_connections", "Too many open connections; try again shortly"});
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;  // `conn` closes it
    }
    return raw;
  }
}

void LoopbackServer::on_event(Conn* conn, uint32_t events) {
  // Only events that the registration still holds from before and nothing waits for now (a
  // parked client's next request, say): the registration narrows to what is wanted, and the
  // bytes wait where they are.
  if ((events & (conn->wanted | EPOLLHUP | EPOLLERR)) == 0) {
    return watch_exactly(conn, conn->wanted);
  }
  switch (conn->phase) {
    case Conn::Phase::kParked:
      // Watched for the client leaving only; bytes of a next request wait until this one is
      // answered.
      if (events & (EPOLLHUP | EPOLLERR)) return abandon(conn);
      if (events & EPOLLRDHUP) {
        // The client has ended its side: it has gone, or it waits for the answer after a
        // half-close. An HTTP/1.1 client is asked once, as a worker asks (see
        // current_client_left); from then on only a reset or an error tells that it has gone.
        // One that can't be asked counts as gone.
        if (!std::exchange(conn->parked_may_ask, false) ||
            !send_interim_answer(conn->fd.get())) {
          return abandon(conn);
        }
        // The end of its side stays reported as long as it lasts: watched from now on for
        // an error only (a hang-up is always reported).
        return watch_exactly(conn, EPOLLERR);
      }
      return watch_exactly(conn, conn->wanted);
    case Conn::Phase::kWriting:
      if (flush_out(conn) && finish_reply(conn)) serve_on_loop(conn);
      return;
    case Conn::Phase::kReading:
      return on_readable(conn);
  }
}

void LoopbackServer::on_readable(Conn* conn) {
  conn->compact();
  // Room for a head and, when the loop handler may take it, its body.
  size_t limit = kMaxRequestHead + (loop_handler_ ? kLoopBodyLimit : kReadChunk);
  const size_t had = conn->in.size();
  bool open = receive_available(conn->fd.get(), conn->in, limit);
  if (!open) conn->peer_closed = true;
  if (conn->awaiting_body && conn->in.size() > had) conn->body_bytes_at = Clock::now();
  if (conn->idle && !conn->in.empty()) {
    conn->idle = false;
    conn->deadline = Clock::now() + limits_.head_timeout;
  }
  if (head_length(conn->unread()) > 0) return serve_on_loop(conn);
  if (!open) return close_conn(conn);
  if (conn->in.size() > kMaxRequestHead) {
    return refuse_and_close(conn, 431, "header_too_large", "The request head is too large");
  }
  watch(conn);
}

void LoopbackServer::serve_on_loop(Conn* conn) {
  while (true) {
    size_t head = head_length(conn->unread());
    if (head == 0) return watch(conn);
    switch (offer(conn, head)) {
      case Offer::kDeclined:
        return hand_to_worker(conn);
      case Offer::kNeedBody:
        // A client that stopped sending meets the worker's reading of the body.
        if (conn->peer_closed) return hand_to_worker(conn);
        // The body gets the time a worker's read would give it; then a worker reads the rest
        // (see sweep).
        if (!conn->awaiting_body) {
          conn->awaiting_body = true;
          conn->body_bytes_at = Clock::now();
          conn->deadline = conn->body_bytes_at + limits_.read_timeout;
        }
        return watch(conn);
      case Offer::kParked:
        // Watched for the client leaving only: its next request waits until this one is
        // answered.
        return watch(conn, EPOLLRDHUP);
      case Offer::kAnswered:
        if (!flush_out(conn) || !finish_reply(conn)) return;
        break;
    }
  }
}

LoopbackServer::Offer LoopbackServer::offer(Conn* conn, size_t head) {
  if (!loop_handler_ || stopping_) return Offer::kDeclined;
  std::string_view bytes = conn->unread();
  // Others aren't parsed here only to be declined.
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  size_t space = line.find(' ');
  std::string_view target =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (!loop_wanted_(target)) {
    conn->worker_lingers = true;
    return Offer::kDeclined;
  }
  BodyFraming framing;
  // A refused head, a chunked body or an interim answer: the worker's way, as for any request.
  if (check_request_head(bytes.substr(0, head), port_, &framing) || framing.chunked ||
      framing.expect || framing.content_length > kLoopBodyLimit) {
    conn->worker_lingers = true;
    return Offer::kDeclined;
  }
  if (bytes.size() - head < framing.content_length) return Offer::kNeedBody;
  conn->awaiting_body = false;
  conn->body_bytes_at = Clock::time_point();
  std::string_view request = bytes.substr(0, head + size_t(framing.content_length));

  LoopPass pass;
  pass.body = request.substr(head);
  pass.ticket = ++next_ticket_;
  {
    // Registered before the handler runs: its answer may come from another thread before the
    // handler has returned.
    std::lock_guard lock(mutex_);
    parked_[pass.ticket] = conn;
  }
  // The bytes stay as they came for a worker, should the handler decline.
  std::string hidden;
  if (next_range_field(request, 0, head, 0) != std::string_view::npos ||
      has_extra_question_marks(request.substr(0, head))) {
    hidden.assign(request);
    hide_range_fields(hidden, 0, head);
    hide_extra_question_marks(hidden, 0);
  }
  HeldRequest stream(hidden.empty() ? request : hidden, *conn, host_, port_);
  ConnectionControl control;
  control.fd = conn->fd.get();
  if (has_fields_httplib_changes(request.substr(0, head))) {
    control.head = (hidden.empty() ? request : std::string_view(hidden)).substr(0, head);
  }
  tls_connection = &control;
  tls_loop_pass = &pass;
  bool last = conn->served + 1 >= limits_.max_requests_per_connection || stopping_;
  bool connection_closed = false;
  bool ok = process_request(stream, last, connection_closed, nullptr);
  tls_connection = nullptr;
  tls_loop_pass = nullptr;

  if (pass.handled && pass.answer == LoopAnswer::kPark) {
    conn->pos += request.size();
    ++conn->served;
    conn->phase = Conn::Phase::kParked;
    conn->ticket = pass.ticket;
    conn->parking = std::move(pass.parking);
    conn->parked_request.assign(request);
    conn->answer_head = std::move(pass.answer_head);
    conn->parked_last = last;
    conn->parked_may_ask = pass.may_ask;
    conn->deadline = conn->parking.deadline;
    return Offer::kParked;
  }
  {
    std::lock_guard lock(mutex_);
    parked_.erase(pass.ticket);
  }
  if (!pass.handled || pass.answer == LoopAnswer::kDecline ||
      pass.answer == LoopAnswer::kDeclineOnce) {
    conn->worker_lingers = pass.answer != LoopAnswer::kDeclineOnce;
    return Offer::kDeclined;
  }
  conn->pos += request.size();
  ++conn->served;
  conn->out = std::move(stream.out);
  conn->out_pos = 0;
  conn->close_after_out = !ok || last || connection_closed || control.close_after_response ||
                          control.dropped;
  if (control.after_response) control.after_response();
  return Offer::kAnswered;
}

bool LoopbackServer::flush_out(Conn* conn) {
  while (conn->out_pos < conn->out.size()) {
    ssize_t n = ::send(conn->fd.get(), conn->out.data() + conn->out_pos,
                       conn->out.size() - conn->out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn->out_pos += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest goes out as the client reads; meanwhile the loop serves others.
      conn->phase = Conn::Phase::kWriting;
      conn->deadline = Clock::now() + limits_.read_timeout;
      watch_exactly(conn, EPOLLOUT);
      return false;
    }
    close_conn(conn);
    return false;
  }
  // A kept-alive connection waits for its next request without holding on to a large answer's
  // room: hundreds of idle connections after a few megabyte answers would otherwise keep it all.
  if (conn->out.capacity() > kKeptBufferBytes) {
    std::string().swap(conn->out);
  } else {
    conn->out.clear();
  }
  conn->out_pos = 0;
  conn->phase = Conn::Phase::kReading;
  return true;
}

bool LoopbackServer::finish_reply(Conn* conn) {
  if (conn->close_after_out || stopping_) {
    close_conn(conn);
    return false;
  }
  conn->compact();
  if (conn->in.empty() && conn->in.capacity() > kKeptBufferBytes) std::string().swap(conn->in);
  conn->idle = conn->in.empty();
  conn->deadline = Clock::now() + (conn->idle ? limits_.idle_timeout : limits_.head_timeout);
  return true;
}

bool LoopbackServer::complete(uint64_t ticket, ReplyFiller fill) {
  {
    std::lock_guard lock(mutex_);
    if (!parked_.contains(ticket)) return false;
    completions_.emplace_back(ticket, std::move(fill));
    has_completions_.store(true, std::memory_order_release);
  }
  // The accepting thread runs completions at the end of each round; only another thread has
  // to wake it.
  if (tls_loop_server != this && !wake_pending_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
  return true;
}

void LoopbackServer::run_completions() {
  // Most rounds have none: the server's lock isn't taken only to see that. Answers that come
  // while these are written (a reply served from a connection's buffer) are written too.
  while (has_completions_.load(std::memory_order_acquire)) {
    std::vector<std::pair<uint64_t, ReplyFiller>> batch;
    {
      std::lock_guard lock(mutex_);
      has_completions_.store(false, std::memory_order_relaxed);
      batch.swap(completions_);
    }
    for (auto& [ticket, fill] : batch) complete_parked(ticket, fill);
  }
}

void LoopbackServer::complete_parked(uint64_t ticket, const ReplyFiller& fill) {
  Conn* conn = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = parked_.find(ticket);
    if (it == parked_.end()) return;  // the client left, or the answer came twice
    conn = it->second;
    parked_.erase(it);
  }
  conn->parking = Parking();
  conn->phase = Conn::Phase::kReading;
  if (!fill) {
    // The request as it came, in front of whatever followed it.
    conn->in = std::move(conn->parked_request) + std::string(conn->unread());
    conn->answer_head.clear();
    conn->pos = 0;
    --conn->served;
    return hand_to_worker(conn);
  }
  LoopPass pass;
  pass.fill = &fill;
  HeldRequest stream(conn->answer_head, *conn, host_, port_);
  ConnectionControl control;
  control.fd = conn->fd.get();
  tls_connection = &control;
  tls_loop_pass = &pass;
  bool connection_closed = false;
  bool ok = process_request(stream, conn->parked_last, connection_closed, nullptr);
  tls_connection = nullptr;
  tls_loop_pass = nullptr;
  conn->parked_request.clear();
  conn->answer_head.clear();
  conn->out = std::move(stream.out);
  conn->out_pos = 0;
  conn->close_after_out = !ok || conn->parked_last || connection_closed ||
                          control.close_after_response || control.dropped;
  if (control.after_response) control.after_response();
  if (flush_out(conn) && finish_reply(conn)) serve_on_loop(conn);
}

void LoopbackServer::abandon(Conn* conn) {
  {
    std::lock_guard lock(mutex_);
    parked_.erase(conn->ticket);
  }
  std::function<void()> on_abandon = std::move(conn->parking.on_abandon);
  close_conn(conn);
  if (on_abandon) on_abandon();
}

void LoopbackServer::sweep() {
  auto now = Clock::now();
  std::vector<Conn*> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, conn] : conns_) {
      if (!conn->in_worker && conn->deadline <= now) expired.push_back(raw);
    }
  }
  for (Conn* conn : expired) {
    if (conn->phase == Conn::Phase::kParked) {
      std::optional<Clock::time_point> next;
      if (conn->parking.on_deadline) next = conn->parking.on_deadline();
      conn->deadline = next.value_or(Clock::time_point::max());
    } else if (conn->phase == Conn::Phase::kWriting) {
      close_conn(conn);
    } else if (conn->awaiting_body) {
      // A body slower than the loop waits for: a worker reads the rest, under its own rules,
      // and refuses it when nothing of it has come for a read time-out already.
      conn->worker_lingers = true;
      hand_to_worker(conn);
    } else if (conn->idle) {
      close_conn(conn);
    } else {
      refuse_and_close(conn, 408, "request_timeout", "The request head didn't arrive in time");
    }
  }
}

// An idle worker gets the connection directly and is woken on its own futex: one wake-up
// per hand-over, where a shared condition variable cost several (all workers waited on it and
// on its mutex). Only when every worker is busy does the connection wait in the queue.
void LoopbackServer::hand_to_worker(Conn* conn) {
  // From here on only the worker may look at it: a watch left in place would let a hang-up
  // close it under the worker.
  unwatch(conn);
  // A worker goes on with the wait for a body only from where it is (see ConnStream).
  if (!conn->awaiting_body) conn->body_bytes_at = Clock::time_point();
  conn->awaiting_body = false;
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mutex_);
    conn->in_worker = true;
    if (idle_.empty()) {
      ready_.push_back(conn);
      queued_.store(ready_.size(), std::memory_order_relaxed);
      return;
    }
    idle = idle_.back();
    idle_.pop_back();
    idle->conn = conn;
  }
  idle->wake();
}

void LoopbackServer::give_back(Conn* conn) {
  {
    // Under the lock: once it is the accepting thread's again, that thread may close it.
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      conn->in_worker = false;
      watch(conn);
      return;
    }
  }
  // The accepting thread may have closed its waiting connections already: this one must not
  // stay open until every busy request is done.
  close_conn(conn);
}

// Out of the epoll set altogether: a watch changed to no events would still report a hang-up
// or an error (the kernel always adds those), and a reset client would then have the accepting
// thread close the connection under its worker.
void LoopbackServer::unwatch(Conn* conn) {
  if (!conn->watched) return;
  conn->watched = false;
  conn->mask = 0;
  conn->wanted = 0;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, conn->fd.get(), nullptr);
}

// A connection stays registered (level-triggered) for as long as the accepting thread serves
// it, and its registration changes only when it must: each change is a system call, and a
// relayed exchange mostly waits for the same events at every step (the next request, or the
// client leaving). Waiting for fewer events leaves the registration as it is; should one of
// the others fire, on_event narrows it then.
void LoopbackServer::watch(Conn* conn) { watch(conn, EPOLLIN | EPOLLRDHUP); }

void LoopbackServer::watch(Conn* conn, uint32_t wanted) {
  conn->wanted = wanted;
  if (conn->watched && (wanted & ~conn->mask) == 0) return;
  register_events(conn, wanted);
}

void LoopbackServer::watch_exactly(Conn* conn, uint32_t wanted) {
  conn->wanted = wanted;
  if (conn->watched && conn->mask == wanted) return;
  register_events(conn, wanted);
}

void LoopbackServer::register_events(Conn* conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = conn;
  int op = conn->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  conn->watched = true;
  conn->mask = events;
  ::epoll_ctl(epoll_fd_.get(), op, conn->fd.get(), &ev);
}

void LoopbackServer::close_conn(Conn* conn) {
  std::lock_guard lock(mutex_);
  auto peer = per_client_.find(conn->peer);
  if (peer != per_client_.end() && --peer->second == 0) per_client_.erase(peer);
  conns_.erase(conn);  // closes the socket, which also leaves the epoll set
}

void LoopbackServer::refuse_and_close(Conn* conn, int status, const char* code,
                                      const char* message) {
  std::string reply = refusal_reply({status, code, message});
  iovec iov{reply.data(), reply.size()};
  // The accepting thread never waits for a client: one that has stopped reading gets what its
  // socket still takes (a refusal is small), not a second of every other client's time.
  send_all(conn->fd.get(), &iov, 1, 0);
  ::shutdown(conn->fd.get(), SHUT_WR);
  close_conn(conn);
}

void LoopbackServer::worker_loop(Worker& self) {
  bool served = false;
  while (true) {
    // A worker that has just served a connection, with nothing queued, takes the next one off
    // the backlog itself and reads its head: with Connection: close that saves a trip through
    // the accepting thread and a wake-up on every request. (Only then: while traffic is light,
    // connections are taken in the order they arrived, by the accepting thread alone.)
    Conn* conn = nullptr;
    if (served && queued_.load(std::memory_order_relaxed) == 0 && !stopping_) {
      conn = accept_one(true);
    }
    if (!conn) {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) {
        conn = ready_.front();
        ready_.pop_front();
        queued_.store(ready_.size(), std::memory_order_relaxed);
      } else if (stopping_) {
        return;  // stop() wakes idle workers only once, after the acceptor is gone
      } else {
        idle_.push_back(&self);  // most recently idle first: its stack and caches are warm
      }
    }
    if (!conn) {
      self.wait();
      conn = std::exchange(self.conn, nullptr);
      if (!conn) continue;  // woken by stop()
    }
    serve(conn);
    served = true;
  }
}

void LoopbackServer::serve(Conn* conn) {
  while (true) {
    size_t head = head_length(conn->unread());
    if (head == 0) {
      if (stopping_) return close_conn(conn);
      bool others_waiting = queued_.load(std::memory_order_relaxed) > 0;
      // A busy keep-alive client usually sends its next request at once: waiting for it here
      // is cheaper than a trip through the accepting thread, unless others need this worker,
      // or that thread may serve the next request itself (which costs no thread a wake-up;
      // a connection this worker took off the backlog is offered its second request).
      bool loop_may_serve = loop_handler_ && !conn->worker_lingers;
      if (!conn->unread().empty() || others_waiting || loop_may_serve ||
          !wait_for(conn->fd.get(), POLLIN, kLingerMs)) {
        return give_back(conn);
      }
      conn->compact();
      bool open = receive_available(conn->fd.get(), conn->in, kMaxRequestHead + kReadChunk);
      if (conn->idle && !conn->in.empty()) {
        conn->idle = false;
        conn->deadline = Clock::now() + limits_.head_timeout;
      }
      if (head_length(conn->unread()) > 0) continue;
      if (!open) return close_conn(conn);
      return give_back(conn);
    }

    BodyFraming framing;
    if (auto refusal = check_request_head(conn->unread().substr(0, head), port_, &framing)) {
      std::string reply = refusal_reply(*refusal);
      iovec iov{reply.data(), reply.size()};
      send_all(conn->fd.get(), &iov, 1, 1000);
      ::shutdown(conn->fd.get(), SHUT_WR);
      return close_conn(conn);
    }
    hide_range_fields(conn->in, conn->pos, head);
    hide_extra_question_marks(conn->in, conn->pos);

    ConnStream stream(*conn, limits_, stopping_, host_, port_);
    if (framing.chunked) stream.drop_trailer_fields(head);
    ConnectionControl control;
    control.fd = conn->fd.get();
    // Read before the body: until then the head stays where it is in the buffer.
    if (has_fields_httplib_changes(conn->unread().substr(0, head))) {
      control.head = conn->unread().substr(0, head);
    }
    tls_connection = &control;
    bool last = ++conn->served >= limits_.max_requests_per_connection || stopping_;
    bool connection_closed = false;
    bool ok = process_request(stream, last, connection_closed, nullptr);
    ok = stream.flush() && ok;
    tls_connection = nullptr;
    if (control.after_response) control.after_response();
    if (!ok || last || connection_closed || control.close_after_response || control.dropped ||
        stream.read_failed()) {
      return close_conn(conn);
    }
    conn->compact();
    conn->idle = conn->in.empty();
    conn->deadline = Clock::now() + (conn->idle ? limits_.idle_timeout : limits_.head_timeout);
  }
}

}  // namespace keplux::devgw
