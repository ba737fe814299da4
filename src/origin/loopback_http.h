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
#include "platform/unique_fd.h"

namespace keplux {

// Bounds of one answer's head (the status line and header lines, interim 1xx heads included)
// and of a chunked body's trailer section.
inline constexpr std::size_t kMaxLoopbackHeadBytes = 65536;
inline constexpr std::size_t kMaxLoopbackHeadLines = 100;

// Reads one HTTP/1.1 answer from bytes as they arrive, handing the final head and the body to
// a sink. Refuses what a careless reader would guess at: folded header lines, a malformed
// status line, a 101 switch nobody asked for, conflicting or repeated lengths, a transfer
// coding other than chunked, and heads over the bounds above.
class ResponseParser {
 public:
  enum class State {
    kMore,          // give it more bytes (or tell it the connection ended)
    kDone,          // the answer is complete
    kStopped,       // the sink said stop
    kMalformed,     // not an answer this reader accepts
    kHeadTooLarge,  // a head (or the trailers) over the bounds
  };

  // `head_request`: the request was HEAD, so the answer has no body whatever its head says.
  explicit ResponseParser(bool head_request) : head_request_(head_request) {}

  // Takes the next received bytes. Once the state is no longer kMore, further calls read
  // nothing: bytes past the end of a complete answer are only noted (see `reusable`).
  State feed(std::string_view bytes, const ResponseSink& sink);
  // The peer closed the connection: ends a body that runs to the close, fails anything else.
  State finish(const ResponseSink& sink);

  State state() const { return state_; }
  bool head_received() const { return head_received_; }
  // The head, moved out (when the caller is done with the parser).
  ResponseHead take_head() { return std::move(head_); }
  // The answer is complete, its end was known from its head (a length, chunks, or no body), it
  // came over HTTP/1.1 without "Connection: close", and nothing followed it: the connection can
  // carry another request.
  bool reusable() const;

 private:
  enum class Stage { kHead, kLengthBody, kCloseBody, kChunkSize, kChunkData, kChunkEnd,
                     kTrailers, kEnd };

  State fail(State why);
  State take_head_line(std::string_view line, const ResponseSink& sink);
  State start_body(const ResponseSink& sink);
  State take_chunk_size(std::string_view line);
  State body_bytes(std::string_view bytes, const ResponseSink& sink);
  State complete();

  bool head_request_;
  State state_ = State::kMore;
  Stage stage_ = Stage::kHead;
  std::string line_;             // a line not yet ended (head, chunk size, trailers)
  std::size_t head_bytes_ = 0;   // bytes of heads so far, interim ones included
  std::size_t head_lines_ = 0;   // lines of the current head (or of the trailers)
  bool status_seen_ = false;     // the current head's status line has been read
  ResponseHead head_;
  bool head_received_ = false;
  bool http11_ = false;
  bool connection_close_ = false;
  bool close_delimited_ = false;
  bool surplus_ = false;         // bytes came after the end of the answer
  std::uint64_t left_ = 0;       // body or chunk bytes still to come
};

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
