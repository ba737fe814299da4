#include "http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "http/ca_bundle.h"
#include "http/proxy.h"
#include "http/response_parser.h"
#include "platform/ascii.h"
#include "platform/url.h"

namespace keplux {
namespace {

constexpr long kConnectTimeoutMs = 4000;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;
constexpr long kReceiveBufferBytes = 512L * 1024;
// Handles kept for reuse; more than this many concurrent requests just open fresh ones.
constexpr std::size_t kMaxIdleHandles = 16;
// A changing request that may reuse a connection takes none that was idle longer than this:
// servers close idle connections, and one closed just as the request goes out loses it.
constexpr long kChangeReuseMaxIdleSeconds = 2;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// libcurl is initialised once, on the first client build; a program run that never talks HTTP
// never pays for it (nor for OpenSSL's set-up behind it).
bool curl_ready() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_SSL) != 0;
  }();
  return ready;
}

// The keep-alive probe count has no libcurl option; it is set on each new socket.
int set_keepalive_count(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = kKeepAliveProbes;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

long to_timeout_ms(std::optional<std::chrono::nanoseconds> total) {
  if (!total) return 0;  // libcurl: no limit
  auto ns = std::max<std::int64_t>(total->count(), 1);
  std::int64_t ms = (ns + 999'999) / 1'000'000;  // round up: a short time-out never becomes "none"
  return static_cast<long>(std::min<std::int64_t>(ms, 0x7fffffff));
}

// Which connections of a request speak TLS, and so need the trust anchors.
struct TlsUse {
  bool server = true;
  bool proxy = true;
};

// The settings every request of every client carries. False when libcurl refuses one of them,
// which means this libcurl cannot give the connection the program promises.
bool apply_fixed_settings(CURL* h, long timeout_ms, std::string_view bundle, TlsUse tls_use) {
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  const std::string user_agent(kUserAgent);
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  // Large answers arrive in fewer, larger reads: one wake-up per 512 KiB instead of per 16 KiB.
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  set(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds));
  set(curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds));
  set(curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &set_keepalive_count));
  // The request path goes out exactly as the caller's URL has it.
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  // A proxy's CONNECT reply is not the server's head.
  set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // TLS 1.2 or 1.3 against the built-in anchors only: no CA file, no CA directory, for the
  // server and for an https proxy alike.
  const long tls = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  set(curl_easy_setopt(h, CURLOPT_SSLVERSION, tls));
  set(curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, tls));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)));
  set(curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)));
  // libcurl copies the anchors into every new connection and compares them on every reuse,
  // some 200 KiB each time; a plain HTTP connection has no use for them.
  if (tls_use.server) set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
  if (tls_use.proxy) set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob));
  // Not set, on purpose: CURLOPT_ACCEPT_ENCODING (no compression is asked for), the cookie
  // engine, HSTS and alt-svc caches (nothing is remembered between requests).
  return ok;
}

// One transfer's state, shared with the libcurl callbacks.
struct Transfer {
  const Request* request = nullptr;
  const ResponseSink* sink = nullptr;

  // Request body.
  std::string_view memory_body;
  const FileBody* file_body = nullptr;
  std::uint64_t body_size = 0;
  std::uint64_t body_sent = 0;
  bool body_failed = false;

  // Response.
  ResponseHead head;
  bool head_received = false;
  bool stopped = false;

  bool read_only = false;  // GET or HEAD: libcurl may send it again
  int attempts = 0;        // times libcurl was about to send the request
};

int parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK": libcurl has checked the shape; take the three digits.
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool deliver_head(Transfer& t) {
  t.head_received = true;
  if (t.sink->on_head && !t.sink->on_head(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.head_received) return length;  // trailers of a chunked body: not part of the head
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    t.head.status = parse_status_line(line);
    t.head.headers.clear();
  } else if (line.empty()) {
    // End of a head. Interim 1xx replies are dropped and the final one awaited.
    // 101 ends the head too: libcurl takes what follows as the body, since it asked for no
    // protocol switch, and the caller must see the status that came.
    if (t.head.status >= 200 || t.head.status == 101) {
      if (!deliver_head(t)) return 0;
    } else {
      t.head = ResponseHead{};
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line belongs to the previous value.
    if (!t.head.headers.empty()) {
      std::string& value = t.head.headers.back().value;
      value += ' ';
      value += trim_spaces_and_tabs(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.headers.push_back(
        Header{std::string(line.substr(0, colon)),
               std::string(trim_spaces_and_tabs(line.substr(colon + 1)))});
  }
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t.head_received && !deliver_head(t)) return 0;
  if (t.sink->on_body && !t.sink->on_body(std::string_view(data, length))) {
    t.stopped = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR, which `stopped` explains
  }
  return length;
}

size_t on_body_request(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t left = t.body_size - t.body_sent;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  if (t.file_body == nullptr) {
    std::memcpy(buffer, t.memory_body.data() + t.body_sent, want);
    t.body_sent += want;
    return want;
  }
  ssize_t got;
  do {
    got = pread(t.file_body->fd, buffer, want,
                static_cast<off_t>(t.file_body->offset + t.body_sent));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // An error, or the file ended before the promised length: the request can't be completed.
    t.body_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t.body_sent += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

// libcurl rewinds the body when it re-sends a request over a fresh connection because a kept-alive
// one turned out to be closed before anything was answered.
int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body_size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.body_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->cancel != nullptr && t.request->cancel->load()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

// Called by libcurl right before a request goes out on a connection (through its proxy tunnel,
// if any), again for each retry. A changing request goes once: a retry is refused before any
// byte of it is sent.
int allow_one_attempt(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  return ++t.attempts == 1 || t.read_only ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The scheme of a URL or proxy URL is compared without regard to case.
bool has_scheme(std::string_view url, std::string_view scheme_colon) {
  return equals_ignoring_ascii_case(url.substr(0, scheme_colon.size()), scheme_colon);
}

// True when an https request through an HTTP proxy failed on a new connection before the
// proxy's CONNECT was answered with 2xx (refused, asked for credentials, or hung up): the
// gateway was never reached, which libcurl reports as a plain receive error. A request that
// went out had its connection: a tunnel that stood, or a host NO_PROXY sends past the proxy.
bool tunnel_failed(CURL* h, std::string_view proxy, std::string_view url, bool went_out) {
  if (went_out || proxy.empty() || !has_scheme(url, "https:")) return false;
  // SOCKS proxies report their own failures as proxy errors and answer no CONNECT.
  if (proxy.find("://") != std::string_view::npos && !has_scheme(proxy, "http:") &&
      !has_scheme(proxy, "https:")) {
    return false;
  }
  long connects = 0;
  long connect_code = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects == 0) {
    return false;  // a kept-alive tunnel: this request failed after connecting
  }
  if (curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code) != CURLE_OK) return false;
  return connect_code / 100 != 2;
}

bool is_bodied_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The header lines for libcurl: the caller's, then the defaults the caller didn't replace.
// Null when a caller header can't be sent as it is. `from_memory`: the body is given to libcurl
// as form data, for which it would otherwise make up a content type.
std::optional<Slist> header_lines(const HeaderList& headers, bool from_memory) {
  Slist list;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();  // `grown` is the same list, one line longer
    list.reset(grown);
    return true;
  };
  for (const Header& h : headers) {
    if (!is_header_name(h.name) || !is_valid_header_value(h.value)) return std::nullopt;
    // The body's framing is the client's own; a second length would split the stream.
    if (equals_ignoring_ascii_case(h.name, "content-length") ||
        equals_ignoring_ascii_case(h.name, "transfer-encoding")) {
      return std::nullopt;
    }
    // "Name;" is libcurl's spelling for a header with an empty value ("Name:" would remove it).
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return std::nullopt;
  }
  struct Default {
    const char* name;
    const char* line;
  };
  static constexpr Default kDefaults[] = {
      {"Accept", "Accept: application/json"},
      {"Cache-Control", "Cache-Control: no-cache, no-store"},
      // Bodies are sent straight away; no waiting for "100 Continue".
      {"Expect", "Expect:"},
  };
  for (const Default& d : kDefaults) {
    if (find_header(headers, d.name) != nullptr) continue;
    if (!add(d.line)) return std::nullopt;
  }
  if (from_memory && find_header(headers, "Content-Type") == nullptr &&
      !add("Content-Type:")) {
    return std::nullopt;
  }
  return list;
}

}  // namespace

struct Client::Impl {
  long timeout_ms = 0;
  std::string anchors_override;  // tests only
  std::string_view anchors = built_in_ca_bundle();
  std::mutex mutex;
  std::vector<EasyHandle> idle;

  EasyHandle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle h) {
    // Reset drops this request's settings and callbacks but keeps the open connections.
    curl_easy_reset(h.get());
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

Result<std::shared_ptr<Client::Impl>> make_impl(std::optional<std::chrono::nanoseconds> timeout,
                                                std::optional<std::string> anchors) {
  if (!curl_ready()) return fail(std::string(kClientBuildFailedMessage));
  auto impl = std::make_shared<Client::Impl>();
  impl->timeout_ms = to_timeout_ms(timeout);
  if (anchors) {
    impl->anchors_override = std::move(*anchors);
    impl->anchors = impl->anchors_override;
  }
  // One handle is made now, so a libcurl that can't take the fixed settings fails here.
  EasyHandle first(curl_easy_init());
  if (!first || !apply_fixed_settings(first.get(), impl->timeout_ms, impl->anchors, TlsUse{})) {
    return fail(std::string(kClientBuildFailedMessage));
  }
  impl->give_back(std::move(first));
  return impl;
}

}  // namespace

Result<Client> build_client(std::optional<std::chrono::nanoseconds> total_timeout) {
  auto impl = make_impl(total_timeout, std::nullopt);
  if (!impl) return fail(std::move(impl.error()));
  return Client(std::move(*impl));
}

Result<Client> build_client_trusting(std::optional<std::chrono::nanoseconds> total_timeout,
                                     std::string anchors_pem) {
  auto impl = make_impl(total_timeout, std::move(anchors_pem));
  if (!impl) return fail(std::move(impl.error()));
  return Client(std::move(*impl));
}

std::expected<Exchange, TransportError> Client::exchange(const Request& request,
                                                         const ResponseSink& sink) const {
  const auto refuse = [] { return std::unexpected(TransportError{TransportFailure::kOther}); };
  if (!is_header_name(request.method)) return refuse();  // a method is a token too

  Transfer t;
  t.request = &request;
  t.sink = &sink;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    t.memory_body = *text;
    t.body_size = text->size();
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    t.file_body = file;
    t.body_size = file->length;
  }
  // An empty body is no body, except that POST, PUT and PATCH still say "Content-Length: 0"
  // (a relayed GET or HEAD arrives with an empty body and must go out as a plain GET or HEAD).
  const bool upload = t.body_size > 0 || is_bodied_method(request.method);
  if (upload && request.method == "HEAD") return refuse();
  auto headers = header_lines(request.headers, upload && t.file_body == nullptr);
  if (!headers) return refuse();

  EasyHandle handle = impl_->take();
  if (!handle) return refuse();
  CURL* h = handle.get();
  struct ReturnToPool {
    Impl* impl;
    EasyHandle& handle;
    ~ReturnToPool() { impl->give_back(std::move(handle)); }
  } return_to_pool{impl_.get(), handle};

  const ProxyChoice proxy = choose_proxy_from_environment(request.url);
  // A proxy named without a scheme is an HTTP proxy.
  const TlsUse tls_use{has_scheme(request.url, "https:"), has_scheme(proxy.proxy, "https:")};
  bool ok = apply_fixed_settings(h, impl_->timeout_ms, impl_->anchors, tls_use);
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  // Always explicit, so libcurl never consults the environment on its own: "" means direct.
  set(curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str()));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  if (upload && t.file_body == nullptr) {
    // A body from memory is handed over whole: libcurl sends a small one in the same write as
    // the head, where read piece by piece it would be a packet of its own that the server has
    // to wait for before it can answer.
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_size)));
    // Never null: libcurl would then read the body from standard input.
    const char* fields = t.memory_body.empty() ? "" : t.memory_body.data();
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, fields));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else if (upload) {
    set(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_size)));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_body_request));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
    set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_body_seek));
    set(curl_easy_setopt(h, CURLOPT_SEEKDATA, &t));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  } else if (request.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (request.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  // libcurl silently re-sends a request whose kept-alive connection turns out to be dead. Only
  // a read may go twice: anything else could apply a change twice (a lifetime update whose
  // answer was lost would be reported as done), so it gets a connection of its own, where
  // there is no stale connection to retry on.
  t.read_only = request.method == "GET" || request.method == "HEAD";
  set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT,
                       t.read_only || request.may_reuse_connection ? 0L : 1L));
  // Every request counts its attempts: that one went out also tells a failed tunnel apart.
  set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &allow_one_attempt));
  set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &t));
  if (!t.read_only && request.may_reuse_connection) {
    set(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kChangeReuseMaxIdleSeconds));
  }
  if (request.cancel != nullptr) {
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
  }
  if (!ok) return refuse();

  const CURLcode code = curl_easy_perform(h);
  if (t.stopped) return Exchange{std::move(t.head), t.head_received, true};
  if (code == CURLE_OK && t.head_received) return Exchange{std::move(t.head), true, false};
  TransportError error;
  error.kind = code == CURLE_OK ? TransportFailure::kOther : classify_curl_code(code);
  if (error.kind == TransportFailure::kOther &&
      tunnel_failed(h, proxy.proxy, request.url, t.attempts > 0)) {
    error.kind = TransportFailure::kConnect;
  }
  error.head_received = t.head_received;
  error.request_body_failed = t.body_failed;
  return std::unexpected(error);
}

std::expected<Response, SendFailure> Client::fetch(const Request& request,
                                                   const BodyLimit& limit,
                                                   const WantsBody& wants_body) const {
  BodyCollector body(limit.max_bytes);
  bool declared_too_large = false;
  bool skipped = false;
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) {
    if (wants_body && !wants_body(head.status)) {
      skipped = true;
      return false;
    }
    if (limit.refuse_declared_length) {
      auto declared = declared_content_length(head.headers);
      declared_too_large = declared && *declared > limit.max_bytes;
      // Room for the whole body at once: growing a large body step by step copies it over and
      // over and briefly holds it twice.
      if (declared && !declared_too_large) body.bytes().reserve(*declared);
    }
    return !declared_too_large;
  };
  sink.on_body = [&](std::string_view bytes) { return body.append(bytes); };

  auto ended = exchange(request, sink);
  auto failure = [](SendFailure::Stage stage, TransportFailure kind, std::string_view message,
                    bool body_failed = false) {
    return std::unexpected(SendFailure{stage, kind, body_failed, std::string(message)});
  };
  if (!ended) {
    const TransportError& e = ended.error();
    if (!e.head_received) {
      return failure(SendFailure::Stage::kTransport, e.kind, describe_transport_failure(e.kind),
                     e.request_body_failed);
    }
    return failure(SendFailure::Stage::kBodyRead, e.kind, limit.read_failed_message,
                   e.request_body_failed);
  }
  if (skipped) return Response{ended->head.status, std::move(ended->head.headers), {}, false};
  if (declared_too_large || body.over_limit()) {
    return failure(SendFailure::Stage::kBodyTooLarge, TransportFailure::kOther,
                   limit.too_large_message);
  }
  if (ended->stopped) {
    return failure(SendFailure::Stage::kCancelled, TransportFailure::kOther,
                   kOtherTransportMessage);
  }
  return Response{ended->head.status, std::move(ended->head.headers), std::move(body.bytes()),
                  true};
}

Result<Response> Client::send(const Request& request, const BodyLimit& limit,
                              const WantsBody& wants_body) const {
  auto response = fetch(request, limit, wants_body);
  if (!response) return fail(std::move(response.error().message));
  return std::move(*response);
}

namespace {

using ChannelClock = std::chrono::steady_clock;

// A kept connection idle longer than this is closed rather than used: servers close idle
// connections, and one closed just as a request goes out loses that request.
constexpr auto kChannelMaxIdle = std::chrono::seconds(kChangeReuseMaxIdleSeconds);
constexpr std::size_t kChannelReceiveBytes = 16384;

// The request line and header lines as they go on the wire, the same headers `exchange` sends
// through libcurl. `target` is the URL's path and query. Empty when a header can't be sent as
// it is.
std::string channel_head(const Request& request, std::string_view host, std::string_view target,
                         std::size_t body_size) {
  std::string out;
  out.reserve(256 + target.size());
  out += request.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  if (find_header(request.headers, "User-Agent") == nullptr) {
    out += "User-Agent: ";
    out += kUserAgent;
    out += "\r\n";
  }
  for (const Header& h : request.headers) {
    if (!is_header_name(h.name) || !is_valid_header_value(h.value)) return {};
    if (equals_ignoring_ascii_case(h.name, "content-length") ||
        equals_ignoring_ascii_case(h.name, "transfer-encoding")) {
      return {};
    }
    // An empty Expect is how callers of `exchange` say "don't wait for 100 Continue"; nothing
    // here waits for it anyway.
    if (h.value.empty() && equals_ignoring_ascii_case(h.name, "expect")) continue;
    out += h.name;
    out += h.value.empty() ? ":" : ": ";
    out += h.value;
    out += "\r\n";
  }
  if (find_header(request.headers, "Accept") == nullptr) out += "Accept: application/json\r\n";
  if (find_header(request.headers, "Cache-Control") == nullptr) {
    out += "Cache-Control: no-cache, no-store\r\n";
  }
  if (body_size > 0 || is_bodied_method(request.method)) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The path of `url` when the URL is `origin` followed by a path that the URL parser keeps as it
// is: '/' and then only letters, digits, '-', '.', '_', '~' and '/', with no "." or ".."
// segment. Nothing otherwise (a query, an escape, anything the parser would rewrite).
std::optional<std::string_view> plain_path_after(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return std::nullopt;
  const std::string_view path = url.substr(origin.size());
  if (!path.starts_with('/')) return std::nullopt;
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (!plain) return std::nullopt;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

// Milliseconds left before `deadline` for poll(): -1 without one, 0 once it has passed.
int poll_wait_ms(const std::optional<ChannelClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ChannelClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool wait_ready(curl_socket_t fd, short events,
                const std::optional<ChannelClock::time_point>& deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int wait = poll_wait_ms(deadline);
    int ready = poll(&p, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next send or receive reports it
    if (ready == 0 && wait >= 0 && deadline && ChannelClock::now() >= *deadline) return false;
  }
}

}  // namespace

struct Channel::State {
  EasyHandle handle;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string origin;  // scheme, host and port of the open connection
  ChannelClock::time_point last_used;
  std::size_t opened = 0;
  std::string buffer = std::string(kChannelReceiveBytes, '\0');

  // What the last URL parsed in full said about where it goes. A URL that starts with the same
  // origin, as written, and goes on with a plain path (see plain_path_after) goes to the same
  // place and needs neither a parse nor a look at the proxy settings of its own: a stream of
  // requests to one server (replies to many request IDs) parses its server once.
  struct Place {
    std::string origin;  // serialised, as url.origin() gives it
    std::string host;    // for the Host header
    bool https = false;
    bool direct = false;  // http or https, no credentials, no proxy: this channel carries it
  };
  std::optional<Place> place;

  // A request written on the connection whose answer is still to be read.
  struct Awaited {
    bool head_request = false;
    bool plain = false;  // http: no TLS layer that may hold bytes the socket doesn't show
    std::optional<ChannelClock::time_point> deadline;
    ChannelClock::time_point sent;
  };
  std::optional<Awaited> awaited;
  // Or the outcome of a request already known when it was sent: a failure to send, or an
  // exchange the client did whole. The body is kept up to kApiBodyLimitBytes.
  struct Held {
    std::expected<Exchange, TransportError> ended;
    std::string body;
    bool cut_short = false;  // more body came than was kept
    std::optional<ResponseHead> head;  // as it arrived, also when the exchange failed later
  };
  std::optional<Held> held;

  void close() {
    handle.reset();  // closes the connection with the handle
    fd = CURL_SOCKET_BAD;
    origin.clear();
  }

  void hold_failure(TransportFailure kind) {
    close();
    held = Held{std::unexpected(TransportError{kind, false, false}), {}, false, std::nullopt};
  }

  // The open connection may carry the next request: fresh, and nothing readable on it (a
  // closed connection reads as its end; anything else the server sent unasked is a fault).
  bool reusable(const std::string& wanted) const {
    if (!handle || fd == CURL_SOCKET_BAD || origin != wanted) return false;
    if (ChannelClock::now() - last_used >= kChannelMaxIdle) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

Channel::Channel(Client client) : client_(std::move(client)), state_(std::make_unique<State>()) {}
Channel::~Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

std::size_t Channel::connections_opened() const { return state_->opened; }

bool Channel::pending() const { return state_->awaited || state_->held; }

std::expected<Exchange, TransportError> Channel::exchange(const Request& request,
                                                          const ResponseSink& sink) {
  send(request);
  return read_answer(sink, true);
}

void Channel::send(const Request& request) {
  if (pending()) (void)finish({});
  State& st = *state_;
  const auto* body = std::get_if<std::string>(&request.body);
  const bool no_body = std::holds_alternative<std::monostate>(request.body);
  std::string target;  // path and query
  std::optional<std::string_view> plain_path;
  if (st.place) plain_path = plain_path_after(request.url, st.place->origin);
  if (plain_path) {
    target = *plain_path;
  } else {
    st.place.reset();
    std::optional<Url> url = parse_url(request.url);
    if (url && (url->scheme == "http" || url->scheme == "https")) {
      // The proxy, when one applies, would need a tunnel or requests in absolute form: libcurl
      // handles those cases as usual.
      const bool via_proxy = !choose_proxy_from_environment(request.url).proxy.empty();
      st.place = State::Place{url->origin(), url->host_text(), url->scheme == "https",
                              !via_proxy && !url->has_credentials()};
      target = url->pathname() + url->search();
    }
  }
  if ((body == nullptr && !no_body) || request.cancel != nullptr || !st.place ||
      !st.place->direct) {
    st.close();
    BodyCollector kept(kApiBodyLimitBytes);
    std::optional<ResponseHead> head;
    ResponseSink keep;
    keep.on_head = [&](const ResponseHead& arrived) {
      head = arrived;
      return true;
    };
    keep.on_body = [&](std::string_view bytes) { return kept.append(bytes); };
    auto ended = client_.exchange(request, keep);
    const bool cut_short = kept.over_limit();
    if (cut_short) kept.bytes().resize(kApiBodyLimitBytes);
    st.held = State::Held{std::move(ended), std::move(kept.bytes()), cut_short, std::move(head)};
    return;
  }
  if (!is_header_name(request.method)) return st.hold_failure(TransportFailure::kOther);
  const std::string_view body_bytes = body != nullptr ? std::string_view(*body) : "";
  if (!body_bytes.empty() && request.method == "HEAD") {
    return st.hold_failure(TransportFailure::kOther);
  }
  const State::Place& place = *st.place;
  std::string wire = channel_head(request, place.host, target, body_bytes.size());
  if (wire.empty()) return st.hold_failure(TransportFailure::kOther);
  wire += body_bytes;

  const long timeout_ms = client_.impl_->timeout_ms;
  std::optional<ChannelClock::time_point> deadline;
  if (timeout_ms > 0) deadline = ChannelClock::now() + std::chrono::milliseconds(timeout_ms);

  if (!st.reusable(place.origin)) {
    st.close();
    st.handle.reset(curl_easy_init());
    if (!st.handle) return st.hold_failure(TransportFailure::kOther);
    CURL* h = st.handle.get();
    const TlsUse tls_use{place.https, false};
    bool ok = apply_fixed_settings(h, timeout_ms, client_.impl_->anchors, tls_use);
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L));
    if (!ok) return st.hold_failure(TransportFailure::kOther);
    const CURLcode code = curl_easy_perform(h);
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (code != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
      return st.hold_failure(code == CURLE_OK ? TransportFailure::kOther
                                              : classify_curl_code(code));
    }
    st.fd = fd;
    st.origin = place.origin;
    ++st.opened;
  }
  CURL* h = st.handle.get();

  // Sent once: whatever goes wrong from here on, the request is not written again.
  std::size_t sent = 0;
  while (sent < wire.size()) {
    std::size_t n = 0;
    CURLcode code = curl_easy_send(h, wire.data() + sent, wire.size() - sent, &n);
    if (code == CURLE_AGAIN) {
      if (!wait_ready(st.fd, POLLOUT, deadline)) {
        return st.hold_failure(TransportFailure::kTimedOut);
      }
      continue;
    }
    if (code != CURLE_OK) return st.hold_failure(TransportFailure::kOther);
    sent += n;
  }
  st.awaited =
      State::Awaited{request.method == "HEAD", !place.https, deadline, ChannelClock::now()};
}

std::expected<Exchange, TransportError> Channel::finish(const ResponseSink& sink) {
  return read_answer(sink, false);
}

std::expected<Exchange, TransportError> Channel::read_answer(const ResponseSink& sink,
                                                             bool just_sent) {
  State& st = *state_;
  const auto failed = [](TransportFailure kind, bool head_received = false) {
    return std::unexpected(TransportError{kind, head_received, false});
  };
  if (st.held) {
    State::Held held = std::move(*st.held);
    st.held.reset();
    if (!held.ended) {
      // A failure after the head still shows the head, as it would arriving now.
      if (held.head && sink.on_head && sink.on_head(*held.head) && !held.body.empty() &&
          sink.on_body) {
        (void)sink.on_body(held.body);
      }
      return std::move(held.ended);
    }
    if (!held.ended->head_received) return std::move(held.ended);
    Exchange& ended = *held.ended;
    // Handed on as if it were arriving now, the sink still free to stop it.
    if ((sink.on_head && !sink.on_head(ended.head)) ||
        (!held.body.empty() && sink.on_body && !sink.on_body(held.body))) {
      return Exchange{std::move(ended.head), true, true};
    }
    if (held.cut_short) return failed(TransportFailure::kOther, true);
    return std::move(held.ended);
  }
  if (!st.awaited) return failed(TransportFailure::kOther);
  const State::Awaited awaited = *st.awaited;
  st.awaited.reset();
  CURL* h = st.handle.get();

  ResponseParser parser(awaited.head_request);
  ResponseParser::State state = ResponseParser::State::kMore;
  // An answer asked for right after its request can't be there yet: on a plain connection,
  // wait for it before the first read rather than after a read that finds nothing. (TLS may
  // hold bytes the socket doesn't show.) One asked for later has usually arrived meanwhile.
  if (just_sent && awaited.plain && !wait_ready(st.fd, POLLIN, awaited.deadline)) {
    st.close();
    return failed(TransportFailure::kTimedOut);
  }
  while (state == ResponseParser::State::kMore) {
    std::size_t n = 0;
    CURLcode code = curl_easy_recv(h, st.buffer.data(), st.buffer.size(), &n);
    if (code == CURLE_AGAIN) {
      if (!wait_ready(st.fd, POLLIN, awaited.deadline)) {
        st.close();
        return failed(TransportFailure::kTimedOut, parser.head_received());
      }
      continue;
    }
    if (code != CURLE_OK) {
      st.close();
      return failed(TransportFailure::kOther, parser.head_received());
    }
    state = n == 0 ? parser.finish(sink) : parser.feed(std::string_view(st.buffer.data(), n), sink);
  }
  const bool keep = state == ResponseParser::State::kDone && parser.reusable();
  if (keep) {
    st.last_used = just_sent ? ChannelClock::now() : awaited.sent;
  } else {
    st.close();
  }
  switch (state) {
    case ResponseParser::State::kDone:
      return Exchange{parser.take_head(), true, false};
    case ResponseParser::State::kStopped:
      return Exchange{parser.take_head(), parser.head_received(), true};
    default:
      return failed(TransportFailure::kOther, parser.head_received());
  }
}

}  // namespace keplux
