// A small HTTP/1.1 client for services on this machine's loopback, made for the relay's backend
// exchanges: one request and its answer over a plain TCP connection, with a strict, bounded
// reader of the answer and the worker's last connections kept alive between requests.
//
// It only ever connects to the literal loopback address it is given (127.0.0.0/8 or ::1), so no
// proxy setting of the environment can come into play: a proxy elsewhere couldn't reach this
// machine's loopback and would receive the request itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/headers.h"
#include "http/response_parser.h"
#include "platform/unique_fd.h"

namespace keplux {

// One request to a loopback service.
struct LoopbackRequest {
  std::string host;  // an IP literal: "127.0.0.1" (or another 127.x.y.z), or "::1" / "[::1]"
  std::uint16_t port = 80;
  std::string method;
  std::string target;  // origin form: the path and "?query" when there is one
  HeaderList headers;  // sent in this order; a name here replaces the default of that name
  std::string body;    // sent with a Content-Length when not empty, and always for POST/PUT/PATCH
};

// How an exchange ended. On kComplete and kStopped, `head` is the final head.
struct LoopbackResult {
  enum class End {
    kComplete,
    kStopped,        // the sink said stop
    kUnavailable,    // no answer head: no connection, a refused or hostile head, time-out
    kHeadTooLarge,   // the answer's head was over the bounds (no head was handed on)
    kIncomplete,     // the head came, the body broke off, was malformed or too slow
  };
  End end = End::kUnavailable;
  ResponseHead head;
};

// The connections one worker keeps. Not for concurrent use: each worker thread owns one.
//
// A GET, HEAD or OPTIONS request may go over a connection an earlier answer left open; when that
// connection turns out to be closed (sending fails, or it ends before a byte of the answer
// came), the request is sent once more on a new connection. Any other method changes
// something and is sent exactly once: it always gets a new connection, so there is never a
// stale one it would have to be repeated on. Its connection may then be kept for later reads.
class LoopbackConnections {
 public:
  // `timeout` covers a whole exchange: connecting, sending and reading all of the answer.
  explicit LoopbackConnections(std::chrono::milliseconds timeout = std::chrono::seconds(8));

  LoopbackResult exchange(const LoopbackRequest& request, const ResponseSink& sink);

  // Connections kept open for the next request (for tests).
  std::size_t kept() const { return kept_.size(); }

 private:
  struct Kept {
    std::string host;
    std::uint16_t port = 0;
    UniqueFd fd;
  };
  UniqueFd take_kept(const std::string& host, std::uint16_t port);
  void keep(const std::string& host, std::uint16_t port, UniqueFd fd);

  std::chrono::milliseconds timeout_;
  std::vector<Kept> kept_;       // one per host and port, most recently used last
  std::vector<char> buffer_;     // receive buffer, reused
};

// The request as it goes on the wire (head only; the body follows it). Empty when a header
// can't be sent as it is (a bad name or value, a line break smuggled into a value) or the
// request is HEAD with a body.
std::string loopback_request_head(const LoopbackRequest& request);

}  // namespace keplux
