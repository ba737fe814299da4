// A strict, bounded reader of HTTP/1.1 answers, for the connections this program speaks HTTP on
// by itself (loopback services, kept connections for many small requests). Bytes go in as they
// are received; the head and the body come out through a ResponseSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/client.h"

namespace keplux {

// Bounds of one answer's head (the status line and header lines, interim 1xx heads included)
// and of a chunked body's trailer section.
inline constexpr std::size_t kMaxResponseHeadBytes = 65536;
inline constexpr std::size_t kMaxResponseHeadLines = 100;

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

}  // namespace keplux
