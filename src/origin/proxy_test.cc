#include "origin/proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "secrets/content_coding.h"
#include "platform/base64.h"
#include "support/compressed.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"
#include "support/test_http_server.h"

namespace keplux {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "kpx01.abcdefghij23.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const StoredApp kApp{"abcdefghij23", "http://127.0.0.1:1/", "", "", kKey};

const std::string kPemFile =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n"
    "-----END PRIVATE KEY-----\n";

// What the backend saw of the last request.
struct Seen {
  std::mutex mutex;
  std::string method, target, body;
  httplib::Headers headers;
  int count = 0;
};

class Backend {
 public:
  Backend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seen_.mutex);
        seen_.method = req.method;
        seen_.target = req.target;
        seen_.body = req.body;
        seen_.headers = req.headers;
        ++seen_.count;
      }
      if (req.path == "/redirect") {
        res.status = 302;
        res.set_header("Location", "/elsewhere");
      } else if (req.path == "/cookie") {
        res.set_header("Set-Cookie", "a=1");
        res.set_header("X-Two", "1");
        res.set_header("Set-Cookie", "b=2");
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
          sink.write("chunk", 5);
          sink.done();
          return true;
        });
      } else if (req.path == "/pem-header") {
        res.set_header("X-Key", "-----BEGIN PRIVATE KEY-----");
      } else if (req.path == "/pem-body") {
        res.set_content(kPemFile, "application/x-pem-file");
      } else if (req.path == "/key-body") {
        res.set_content("here: " + kKey, "text/plain");
      } else if (req.path == "/big") {
        res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
      } else if (req.path == "/headers") {
        for (int i = 0; i < std::stoi(req.get_param_value("n")); ++i) {
          res.set_header("X-H" + std::to_string(i), "v");
        }
      } else {
        res.set_content("ok", "text/plain");
      }
    };
    httplib::Server& routes = server_.routes();
    routes.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler);
    routes.Delete(".*", handler).Options(".*", handler);
    routes.set_keep_alive_timeout(1);  // so that stopping the server doesn't wait long
    server_.start();
  }

  std::string url(std::string_view path = "") const { return server_.url(path); }
  int port() const { return server_.port(); }
  Seen& seen() { return seen_; }

 private:
  Seen seen_;
  test::TestHttpServer server_;
};

// [[name, value], ...] (a braced list of pairs would read as a JSON object).
nlohmann::json pairs(std::initializer_list<std::pair<std::string, nlohmann::json>> list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : list) out.push_back(nlohmann::json::array({name, value}));
  return out;
}

struct Call {
  Call(std::string m, std::string r, std::optional<std::string> q = std::nullopt,
       nlohmann::json e = nlohmann::json::object())
      : method(std::move(m)), remainder(std::move(r)), query(std::move(q)), event(std::move(e)) {}
  std::string method;
  std::string remainder;
  std::optional<std::string> query;
  nlohmann::json event;
};

// The target as the relay has it: from a validated route list, its URL read once.
Http loaded(const std::string& target) {
  auto routes = validate_routes(nlohmann::json::array(
      {{{"id", "r-1"}, {"kind", "http"}, {"prefix", "/"}, {"url", target}}}));
  EXPECT_TRUE(routes) << target;
  Http http = std::get<Http>(routes->at(0).target);
  EXPECT_NE(http.loopback, nullptr);
  return http;
}

// One set of kept connections for every call, as a relay worker has.
OriginResponse call(const Http& http, const Call& c) {
  static LoopbackConnections connections;
  const RelayEvent event = read_relay_event(c.event.dump()).value();
  return proxy_request(ProxyInput{http, c.method, c.remainder, c.query, event, kApp},
                       connections);
}

OriginResponse call(const std::string& target, const Call& c) { return call(Http{target}, c); }

TEST(OriginProxy, ForwardsToTheServicePath) {
  Backend backend;
  struct Case {
    std::string target;
    std::string remainder;
    std::optional<std::string> query;
    std::string seen;
  } cases[] = {
      {backend.url(), "a", "x=1", "/a?x=1"},
      {backend.url(), "", std::nullopt, "/"},
      {backend.url(), "", "", "/?"},
      {backend.url("app"), "", std::nullopt, "/app/"},
      {backend.url("app/"), "a/b", std::nullopt, "/app/a/b"},
      {backend.url(), "a b", std::nullopt, "/a%20b"},
      {backend.url(), "q?x", "y z", "/q%3Fx?y%20z"},
      {"http://localhost:" + std::to_string(backend.port()) + "/l", "a", std::nullopt, "/l/a"},
  };
  for (const Case& c : cases) {
    // A route's target read when the routes were loaded, and one read for this request alone.
    for (const Http& http : {loaded(c.target), Http{c.target}}) {
      OriginResponse r = call(http, Call("GET", c.remainder, c.query));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(backend.seen().target, c.seen) << c.target;
    }
  }
}

TEST(OriginProxy, HeadersAndBodyBothWays) {
  Backend backend;
  nlohmann::json event = {
      {"headers",
       pairs({{"Host", "evil"}, {"X-Forwarded-For", "1.2.3.4"}, {"x-keplux-anything", "1"},
              {"Forwarded", "for=x"}, {"Connection", "close"}, {"Cookie", "c=1"},
              {"Authorization", "Bearer other"}, {"X-Same", "1"}, {"X-Same", "2"}})},
      {"bodyBase64", base64_encode("payload")}};
  OriginResponse r = call(backend.url(), {"PATCH", "p", std::nullopt, event});
  EXPECT_EQ(r.status, 200) << r.body;
  const Seen& seen = backend.seen();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.body, "payload");
  auto value = [&](const char* name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("Host").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(seen.headers.count("X-Forwarded-For"), 0u);
  EXPECT_EQ(seen.headers.count("x-keplux-anything"), 0u);
  EXPECT_EQ(seen.headers.count("Forwarded"), 0u);
  EXPECT_EQ(value("Cookie"), "c=1");
  EXPECT_EQ(value("Authorization"), "Bearer other");
  EXPECT_EQ(seen.headers.count("X-Same"), 2u);

  OriginResponse cookies = call(backend.url(), {"GET", "cookie"});
  EXPECT_EQ(cookies.status, 200);
  EXPECT_EQ(cookies.body, "chunk");
  HeaderList expected_start = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-two", "1"}};
  ASSERT_GE(cookies.headers.size(), 3u);
  for (const Header& h : cookies.headers) {
    EXPECT_NE(h.name, "transfer-encoding");
    EXPECT_NE(h.name, "content-length");
    EXPECT_NE(h.name, "keep-alive");
  }
  HeaderList cookie_headers;
  for (const Header& h : cookies.headers) {
    if (h.name == "set-cookie" || h.name == "x-two") cookie_headers.push_back(h);
  }
  EXPECT_EQ(cookie_headers, expected_start);

  OriginResponse head = call(backend.url(), {"HEAD", ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  OriginResponse redirect = call(backend.url(), {"GET", "redirect"});
  EXPECT_EQ(redirect.status, 302);
  ASSERT_NE(find_header(redirect.headers, "location"), nullptr);
  EXPECT_EQ(*find_header(redirect.headers, "location"), "/elsewhere");
}

TEST(OriginProxy, Refusals) {
  Backend backend;
  const std::string key_value = "Bearer " + kKey;
  nlohmann::json too_many = nlohmann::json::array();
  for (int i = 0; i < 65; ++i) too_many.push_back(nlohmann::json::array({"X-" + std::to_string(i), "v"}));
  nlohmann::json sixty_four = too_many;
  sixty_four.erase(sixty_four.begin());
  struct Case {
    std::string name;
    Call call;
    OriginResponse expected;
    bool reaches_backend = false;
  } cases[] = {
      {"lower-case method", {"get", ""}, error_response(405, "Unsupported method.")},
      {"TRACE", {"TRACE", ""}, error_response(405, "Unsupported method.")},
      {"custom method", {"PROPFIND", ""}, error_response(405, "Unsupported method.")},
      {"empty method", {"", ""}, error_response(405, "Unsupported method.")},
      {"bad padding", {"POST", "", std::nullopt, {{"bodyBase64", "YQ="}}},
       error_response(400, "Invalid request body.")},
      {"stray bits", {"POST", "", std::nullopt, {{"bodyBase64", "YR=="}}},
       error_response(400, "Invalid request body.")},
      {"body text too long", {"POST", "", std::nullopt, {{"bodyBase64", std::string(1400004, 'A')}}},
       error_response(413, "Request body too large.")},
      {"decoded body too large",
       {"POST", "", std::nullopt, {{"bodyBase64", base64_encode(std::string(1048577, 'x'))}}},
       error_response(413, "Request body too large.")},
      {"65 headers", {"GET", "", std::nullopt, {{"headers", too_many}}},
       error_response(431, "Too many request headers.")},
      {"header not a pair", {"GET", "", std::nullopt, {{"headers", pairs({{"X-A", 1}})}}},
       error_response(400, "Invalid request headers.")},
      {"key in a header", {"GET", "", std::nullopt, {{"headers", pairs({{"Authorization", key_value}})}}},
       error_response(403, "Control credentials aren't application data.")},
      {"key before a header that isn't a pair",
       {"GET", "", std::nullopt, {{"headers", pairs({{"Authorization", key_value}, {"X-A", 1}})}}},
       error_response(403, "Control credentials aren't application data.")},
      {"header that isn't a pair before the key",
       {"GET", "", std::nullopt, {{"headers", pairs({{"X-A", 1}, {"Authorization", key_value}})}}},
       error_response(400, "Invalid request headers.")},
      {"65 headers, the last not a pair",
       {"GET", "", std::nullopt, {{"headers", [&] {
          nlohmann::json list = too_many;
          list.back() = nullptr;
          return list;
        }()}}},
       error_response(431, "Too many request headers.")},
      {"key in a dropped header", {"GET", "", std::nullopt, {{"headers", pairs({{"X-Forwarded-For", kKey}})}}},
       error_response(403, "Control credentials aren't application data.")},
      {"PEM header from the service", {"GET", "pem-header"},
       error_response(502, "The backend response appears to expose a private credential."), true},
      {"key in the body from the service", {"GET", "key-body"},
       error_response(502, "The backend response appears to expose a private credential."), true},
      {"1 MiB + 1 from the service", {"GET", "big", "n=1048577"},
       error_response(502, "The backend response exceeds Origin's 1 MiB limit or was incomplete."),
       true},
      {"65 headers from the service", {"GET", "headers", "n=65"},
       error_response(502, "Too many backend response headers."), true},
  };
  for (const Case& c : cases) {
    const int before = backend.seen().count;
    EXPECT_EQ(call(backend.url(), c.call), c.expected) << c.name;
    EXPECT_EQ(backend.seen().count - before, c.reaches_backend ? 1 : 0) << c.name;
  }
  EXPECT_EQ(call(backend.url(), {"GET", "", std::nullopt, {{"headers", sixty_four}}}).status, 200);
  EXPECT_EQ(call(backend.url(), {"POST", "", std::nullopt, {{"bodyBase64", base64_encode(std::string(1048576, 'x'))}}}).status, 200);
  EXPECT_EQ(backend.seen().body.size(), 1048576u);
  EXPECT_EQ(call(backend.url(), {"GET", "big", "n=1048576"}).body.size(), 1048576u);
  EXPECT_EQ(call("http://example.com/", {"GET", ""}),
            error_response(502, "Invalid local proxy configuration."));
}

TEST(OriginProxy, NeverGoesThroughAnEnvironmentProxy) {
  // A proxy elsewhere can't reach this machine's loopback and would receive the request itself.
  test::ScriptedServer proxy(test::http_reply(200, "from the proxy"));
  test::ScopedEnv env;
  env.set("HTTP_PROXY", proxy.url()).set("http_proxy", proxy.url()).set("ALL_PROXY", proxy.url());
  env.unset("NO_PROXY").unset("no_proxy");
  Backend backend;
  EXPECT_EQ(call(backend.url(), {"GET", ""}).body, "ok");
  EXPECT_EQ(call("http://127.0.0.1:" + std::to_string(test::unused_port()) + "/", {"GET", ""}),
            error_response(502, "The local HTTP service isn't available."));
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(OriginProxy, HostileAnswersAreRefusedWhole) {
  const std::string unavailable = "The local HTTP service isn't available.";
  const std::string incomplete =
      "The backend response exceeds Origin's 1 MiB limit or was incomplete.";
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 150; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string reply;
    OriginResponse expected;
  } cases[] = {
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
       error_response(502, unavailable)},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz",
       error_response(502, unavailable)},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       error_response(502, unavailable)},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n",
       error_response(502, unavailable)},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", error_response(502, unavailable)},
      {"150 headers", many_headers + "\r\n", error_response(502, "Too many backend response headers.")},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       error_response(502, incomplete)},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       error_response(502, incomplete)},
      {"chunks over 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'x') + "\r\n0\r\n\r\n",
       error_response(502, incomplete)},
  };
  for (const Case& c : cases) {
    test::ScriptedServer server(c.reply);
    EXPECT_EQ(call(server.url(), {"GET", ""}), c.expected) << c.name;
  }
  // Framing headers never reach the reply, and 1xx answers before the final one are passed over.
  test::ScriptedServer hinted(
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2;x=y\r\nok\r\n0\r\nT: 1\r\n\r\n");
  OriginResponse ok = call(hinted.url(), {"GET", ""});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.headers, (HeaderList{{"x-a", "1"}}));
}

using test::compressed;
using test::Wrap;

std::string answer_with(std::string_view coding, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A browser shows a compressed answer decoded: the credential check reads it the same way, and
// the answer still goes out as the service made it.
TEST(OriginProxy, CompressedAnswersAreCheckedAsTheyWillBeRead) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIE\n";
  const OriginResponse exposes =
      error_response(502, "The backend response appears to expose a private credential.");
  const std::string gzipped_pem = compressed("page " + pem, Wrap::kGzip);
  struct Case {
    std::string name;
    std::string coding;
    std::string body;
    std::optional<OriginResponse> refusal;  // none: relayed as it came
  } cases[] = {
      {"gzip, clean", "gzip", compressed("<h1>hello</h1>", Wrap::kGzip), std::nullopt},
      {"gzip, a private key", "gzip", gzipped_pem, exposes},
      {"gzip, the app's key", "gzip", compressed("key=" + kKey, Wrap::kGzip), exposes},
      {"coding in capitals", "GZip", gzipped_pem, exposes},
      {"x-gzip", "x-gzip", gzipped_pem, exposes},
      {"deflate, zlib-wrapped", "deflate", compressed(pem, Wrap::kZlib), exposes},
      {"deflate, raw", "deflate", compressed(pem, Wrap::kRaw), exposes},
      {"deflate, clean", "deflate", compressed("fine", Wrap::kZlib), std::nullopt},
      {"identity listed first", "identity, gzip", gzipped_pem, exposes},
      {"a second gzip member", "gzip", compressed("first", Wrap::kGzip) + gzipped_pem, exposes},
      {"cut short after the key", "gzip",
       gzipped_pem.substr(0, gzipped_pem.size() - 8), exposes},  // no trailer
      {"key across the inflate blocks", "gzip",
       compressed(std::string(65530, 'x') + pem, Wrap::kGzip), exposes},
      {"a coding we don't read", "br", "\x0b\x02\x80hello\x03", exposes},
      {"two codings", "gzip, gzip", compressed(compressed("x", Wrap::kGzip), Wrap::kGzip),
       exposes},
      {"inflates past the bound", "gzip",
       compressed(std::string(kMaxInflatedBytes + 1, 'a'), Wrap::kGzip),
       error_response(502,
                      "The backend response exceeds Origin's 1 MiB limit or was incomplete.")},
  };
  for (const Case& c : cases) {
    test::ScriptedServer server(answer_with(c.coding, c.body));
    OriginResponse r = call(server.url(), {"GET", ""});
    if (c.refusal) {
      EXPECT_EQ(r, *c.refusal) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
      ASSERT_NE(find_header(r.headers, "content-encoding"), nullptr) << c.name;
    }
  }
}

TEST(OriginProxy, ServiceIsOfferedOnlyCodingsWeRead) {
  Backend backend;
  const std::pair<std::string, std::string> cases[] = {
      {"gzip, deflate, br, zstd", "gzip, deflate"},
      {"br;q=1.0, GZIP;q=0.5, *;q=0.1", "GZIP;q=0.5"},
      {"br", "identity"},
      {"*", "identity"},
      {"identity", "identity"},
  };
  for (const auto& [sent, offered] : cases) {
    nlohmann::json event = {{"headers", pairs({{"Accept-Encoding", sent}})}};
    EXPECT_EQ(call(backend.url(), {"GET", "", std::nullopt, event}).status, 200) << sent;
    std::lock_guard lock(backend.seen().mutex);
    auto it = backend.seen().headers.find("Accept-Encoding");
    ASSERT_NE(it, backend.seen().headers.end()) << sent;
    EXPECT_EQ(it->second, offered) << sent;
  }
}

// A range of a key file is only its inside, which on its own looks like any other text: the
// service is never asked for a part, so that the whole file is what gets checked.
TEST(OriginProxy, RangeRequestsCantFetchAPartOfACredential) {
  Backend backend;
  const OriginResponse exposes =
      error_response(502, "The backend response appears to expose a private credential.");
  const nlohmann::json cases[] = {
      pairs({{"Range", "bytes=28-91"}}),
      pairs({{"range", "bytes=28-"}, {"If-Range", "\"x\""}}),
  };
  for (const nlohmann::json& headers : cases) {
    EXPECT_EQ(call(backend.url(), {"GET", "pem-body", std::nullopt, {{"headers", headers}}}),
              exposes)
        << headers;
    std::lock_guard lock(backend.seen().mutex);
    EXPECT_EQ(backend.seen().headers.count("Range"), 0u) << headers;
    EXPECT_EQ(backend.seen().headers.count("If-Range"), 0u) << headers;
  }
  // Ranges of anything else are answered whole.
  OriginResponse plain =
      call(backend.url(), {"GET", "", std::nullopt, {{"headers", pairs({{"Range", "bytes=0-0"}})}}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "ok");
}

TEST(OriginProxy, SilentServiceTimesOut) {
  test::ScriptedServer silent(test::ScriptedServer::silent());
  EXPECT_EQ(call(silent.url(), {"GET", ""}),
            error_response(502, "The local HTTP service isn't available."));
}

}  // namespace
}  // namespace keplux
