// The gateway HTTP client: the one way this program builds an HTTP client, with its fixed
// identity (user agent, default headers), time-outs, keep-alive, built-in trust anchors and
// proxy rules. Requests stream both ways: bodies from memory or from a file, responses to a
// sink that sees the status and headers before any body byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/body_reader.h"
#include "http/headers.h"
#include "http/transport_error.h"
#include "platform/result.h"

namespace keplux {

inline constexpr std::string_view kUserAgent = "keplux-cli/0.1.0";
inline constexpr std::string_view kClientBuildFailedMessage =
    "Couldn't prepare a secure connection";

// A request body read from an open file with pread, from `offset`, exactly `length` bytes.
// The descriptor stays the caller's; its file position is not used or moved.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// No body, bytes in memory, or a stretch of a file. An empty body counts as none, but POST, PUT
// and PATCH always send a Content-Length ("0" when empty). HEAD with a non-empty body is refused.
using RequestBody = std::variant<std::monostate, std::string, FileBody>;

struct Request {
  std::string method = "GET";
  std::string url;     // absolute http(s) URL, already checked by the caller
  HeaderList headers{};  // sent in this order; a name here replaces the default header of that name
  RequestBody body{};
  // When set, the transfer stops (as if the sink had said stop) within about a second of it
  // turning true, even while nothing arrives: lets a long-lived stream end on Ctrl-C.
  const std::atomic<bool>* cancel = nullptr;
  // A request that changes something gets a connection of its own, so that libcurl has no
  // kept-alive connection to find dead and silently send it again on. When set, it may go over
  // a kept-alive connection instead, and any second attempt libcurl would make is refused before
  // anything of it goes out: still sent at most once, but one that meets a connection the server
  // has just closed fails instead of going through. For callers that send many small changes
  // and may lose one.
  bool may_reuse_connection = false;
};

// The final status line and header lines (1xx interim replies are skipped): raw values in
// arrival order, duplicates kept, surrounding spaces and tabs trimmed.
struct ResponseHead {
  int status = 0;
  HeaderList headers;
};

// Receives a response as it arrives. Either callback may be empty. Returning false stops the
// transfer at once; the exchange then ends with `stopped` set, which is not a transport error.
struct ResponseSink {
  std::function<bool(const ResponseHead& head)> on_head{};  // once, before any body byte
  std::function<bool(std::string_view bytes)> on_body{};    // body bytes as they come
};

// How a streamed exchange ended without a transport error.
struct Exchange {
  ResponseHead head;
  bool head_received = false;  // false only when stopped (cancelled) before the head
  bool stopped = false;        // the sink or the cancel flag ended it early
};

// A whole response read through the bounded reader.
struct Response {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool body_read = true;  // false when the caller's `wants_body` declined it (body is empty)
};

// Decides from the status whether a body is worth reading; a command that first checks the
// status ("returned HTTP 503") must not fail on the size of an error page it never looks at.
using WantsBody = std::function<bool(int status)>;

// Why `fetch` failed, with the sentence to show; the stage and class let a command reword it.
struct SendFailure {
  enum class Stage {
    kTransport,     // no response head: `message` is the class's sentence
    kBodyRead,      // the head arrived, the body broke off: the limit's read-failed sentence
    kBodyTooLarge,  // the limit's too-large sentence
    kCancelled,     // the request's cancel flag: the "other" transport sentence
  };
  Stage stage = Stage::kTransport;
  TransportFailure kind = TransportFailure::kOther;  // meaningful for kTransport and kBodyRead
  bool request_body_failed = false;                  // the request's file body couldn't be read
  std::string message;
};

// A client. Copies share one pool of connections; all methods are safe to call from several
// threads at once (each concurrent call takes its own libcurl handle from the pool, and handles
// are kept and reused, so connections stay alive between requests).
class Client {
 public:
  // Sends the request and streams the response to `sink`. Blocks until the exchange ends.
  std::expected<Exchange, TransportError> exchange(const Request& request,
                                                   const ResponseSink& sink) const;

  // Sends the request and reads the whole body with the bounded reader. With `wants_body`
  // given and false for the status, the transfer ends after the head and the body is skipped.
  std::expected<Response, SendFailure> fetch(const Request& request,
                                             const BodyLimit& limit = kApiBodyLimit,
                                             const WantsBody& wants_body = {}) const;

  // `fetch` with the failure reduced to its sentence.
  Result<Response> send(const Request& request, const BodyLimit& limit = kApiBodyLimit,
                        const WantsBody& wants_body = {}) const;

  struct Impl;

 private:
  friend class Channel;
  friend Result<Client> build_client(std::optional<std::chrono::nanoseconds>);
  friend Result<Client> build_client_trusting(std::optional<std::chrono::nanoseconds>,
                                              std::string);
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A connection of its own for a stream of small requests from one thread to one server, such
// as the relay's replies (thousands a minute, a few hundred bytes each). libcurl opens it, with
// the client's time-outs, trust anchors and TLS settings; each request is then written and its
// answer read here, a send and a receive instead of a whole libcurl transfer.
//
// A request can be sent now and its answer read later (`send`, then `finish`), so that a thread
// with other work doesn't sleep waiting for an answer it only needs eventually. Each `send` has
// exactly one answer, handed to the `finish` that follows it; a `send` while an answer is still
// unread first reads that answer and drops it, so answers never go to the wrong request.
//
// Every request goes out at most once, never again on another connection. A kept connection
// is only used again while it is fresh (idle under two seconds, and the server hasn't closed
// it or sent anything unasked); a server that closes it just as a request goes out makes that
// request fail, as Request::may_reuse_connection does with libcurl. A request this can't carry
// (a proxy applies, a file body, a cancel flag) goes through the client's `exchange` instead;
// `send` then does the whole exchange at once and keeps the answer (its body up to 64 KiB) for
// `finish`. Where a request goes (its server, and whether a proxy applies) is worked out in
// full once for a run of requests to the same server with plain paths, not again for each.
// Not for use by several threads at once.
class Channel {
 public:
  explicit Channel(Client client);
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;

  // `send` and `finish` in one.
  std::expected<Exchange, TransportError> exchange(const Request& request,
                                                   const ResponseSink& sink);

  // Writes the request. Whatever happens, its outcome (a failure to send included) is what
  // the next `finish` returns. The client's total time-out counts from here.
  void send(const Request& request);
  // Reads the answer to the request sent last, waiting for it as needed, and streams it to
  // `sink`. Without one sent (or when it was already read) it fails with kOther.
  std::expected<Exchange, TransportError> finish(const ResponseSink& sink);

  // A request was sent and its answer not yet read.
  bool pending() const;

  // Connections opened so far (for tests).
  std::size_t connections_opened() const;

  struct State;

 private:
  // `finish`, told whether the request went out just now (so its answer can't be there yet).
  std::expected<Exchange, TransportError> read_answer(const ResponseSink& sink, bool just_sent);

  Client client_;
  std::unique_ptr<State> state_;
};

// Builds a client with the fixed settings and an optional total time-out per request (none: an
// exchange may last for ever, as the Origin event stream does). Initialises libcurl on first use.
// Failure: "Couldn't prepare a secure connection".
Result<Client> build_client(std::optional<std::chrono::nanoseconds> total_timeout);

// For tests only: a client whose trust anchors are `anchors_pem` instead of the built-in set,
// so a test can prove both that an anchored server is accepted and that others are refused.
Result<Client> build_client_trusting(std::optional<std::chrono::nanoseconds> total_timeout,
                                     std::string anchors_pem);

}  // namespace keplux
