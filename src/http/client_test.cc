#include "http/client.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"
#include "support/test_http_server.h"

namespace keplux {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::http_reply;
using test::Reply;
using test::ScriptedServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_proxies(); }

  static Client client(std::optional<std::chrono::nanoseconds> timeout = std::chrono::seconds(10)) {
    auto built = build_client(timeout);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  test::ScopedEnv env_;
};

// The request line and headers of a recorded request, lower-cased names kept as sent.
std::string head_of(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

TEST_F(ClientTest, RepliesReachTheCallerUnchanged) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
    HeaderList headers;
  };
  const Case cases[] = {
      {http_reply(200, R"({"gateway":true})", "Content-Type: application/json\r\n"), 200,
       R"({"gateway":true})",
       {{"Content-Length", "16"}, {"Content-Type", "application/json"}}},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}},
      // Redirects are returned, not followed: the Location is just a header.
      {http_reply(301, "", "Location: http://127.0.0.1:1/elsewhere\r\n"), 301, "",
       {{"Content-Length", "0"}, {"Location", "http://127.0.0.1:1/elsewhere"}}},
      {http_reply(503, "busy", "Retry-After: 5\r\n"), 503, "busy",
       {{"Content-Length", "4"}, {"Retry-After", "5"}}},
      // Raw values in order, duplicates kept, surrounding white space trimmed, odd bytes kept.
      {http_reply(200, "", "Set-Cookie: a=1\r\nX-Odd:  \xff tab\t\r\nset-cookie: b=2\r\n"), 200, "",
       {{"Content-Length", "0"}, {"Set-Cookie", "a=1"}, {"X-Odd", "\xff tab"},
        {"set-cookie", "b=2"}}},
      // Interim replies are skipped; only the final head counts.
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + http_reply(202, "ok"), 202, "ok",
       {{"Content-Length", "2"}}},
      // A chunked body arrives whole; trailers are not part of the head.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       200, "abcde", {{"Transfer-Encoding", "chunked"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    ScriptedServer server(c.reply);
    auto response = client().send({.url = server.url("api/")});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->headers, c.headers);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ClientTest, SendsItsIdentityAndDefaultHeaders) {
  ScriptedServer server(http_reply(200, "{}"));
  ASSERT_TRUE(client().send({.url = server.url("api/")}).has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = head_of(server.requests()[0]);
  EXPECT_THAT(head, testing::StartsWith("GET /api/ HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: keplux-cli/0.1.0\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nCache-Control: no-cache, no-store\r\n"));
  for (const char* absent : {"Accept-Encoding", "Cookie", "Expect", "Content-Length", "Via"}) {
    EXPECT_THAT(head, Not(HasSubstr(std::string("\r\n") + absent + ":"))) << absent;
  }
}

TEST_F(ClientTest, CallerHeadersReplaceDefaultsOfTheSameName) {
  ScriptedServer server(http_reply(200, ""));
  Request request{.url = server.url("events"),
                  .headers = {{"accept", "text/event-stream"},
                              {"X-Twice", "1"},
                              {"X-Twice", "2"},
                              {"X-Empty", ""},
                              {"user-agent", "other/1"}}};
  ASSERT_TRUE(client().send(request).has_value());
  const std::string head = head_of(server.requests().at(0));
  EXPECT_THAT(head, HasSubstr("\r\naccept: text/event-stream\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("application/json")));
  EXPECT_THAT(head, HasSubstr("\r\nX-Twice: 1\r\nX-Twice: 2\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Empty:"));
  EXPECT_THAT(head, HasSubstr("\r\nuser-agent: other/1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("keplux-cli")));
  // The other default is still there.
  EXPECT_THAT(head, HasSubstr("\r\nCache-Control: no-cache, no-store\r\n"));
}

TEST_F(ClientTest, RefusesHeadersThatCantBeSentAsGiven) {
  const HeaderList bad[] = {
      {{"X-Split", "a\r\nInjected: yes"}},
      {{"X-Nul", std::string("a\0b", 3)}},
      {{"Bad Name", "x"}},
      {{"", "x"}},
      {{"Content-Length", "5"}},
      {{"transfer-encoding", "chunked"}},
  };
  ScriptedServer server(http_reply(200, ""));
  for (const HeaderList& headers : bad) {
    auto response = client().send({.url = server.url(), .headers = headers});
    ASSERT_FALSE(response.has_value()) << headers[0].name;
    EXPECT_EQ(response.error(), "Couldn't complete the public API request");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ClientTest, BodyLimitIsExactlyOneByteWide) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{65536, true}, Case{65537, false}}) {
    ScriptedServer server(http_reply(200, std::string(c.size, 'x')));
    auto response = client().send({.url = server.url()});
    EXPECT_EQ(response.has_value(), c.accepted) << c.size;
    if (c.accepted) {
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      EXPECT_EQ(response.error(), "The API response was larger than expected");
    }
  }
}

TEST_F(ClientTest, OversizedBodyIsNotReadToTheEnd) {
  const std::size_t total = 16u << 20;  // well past what socket buffers hold
  ScriptedServer server(http_reply(200, std::string(total, 'x')));
  auto response = client().fetch({.url = server.url()});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().stage, SendFailure::Stage::kBodyTooLarge);
  EXPECT_EQ(response.error().message, "The API response was larger than expected");
  // The client hung up: the server could not push the whole body out.
  EXPECT_LT(server.bytes_sent(), total);
}

TEST_F(ClientTest, CallersChooseTheirOwnLimitAndWording) {
  const BodyLimit limit{10, "too big", "broken", true};
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {http_reply(200, "0123456789"), ""},
      {http_reply(200, "0123456789A"), "too big"},
      // Refused on the declared length alone, before reading.
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "too big"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123", "broken"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.reply);
    auto response = client().send({.url = server.url()}, limit);
    EXPECT_EQ(response ? "" : response.error(), c.error) << c.reply;
  }
}

TEST_F(ClientTest, TransportFailuresMapToThreeSentences) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/";

  test::TestHttpServer tls(test::TestHttpServer::Kind::kSelfSignedTls);
  tls.routes().Get("/api/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  tls.start();
  test::TestHttpServer plain;
  plain.start();
  ScriptedServer silent(ScriptedServer::silent());
  ScriptedServer garbage("this is not HTTP\r\n\r\n");
  ScriptedServer hang_up(Reply(""));
  ScriptedServer head_then_silence(Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
                                         Reply::Then::kStall));
  ScriptedServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");

  struct Case {
    std::string url;
    SendFailure::Stage stage;
    TransportFailure kind;
    std::string message;
  };
  const Case cases[] = {
      {silent.url(), SendFailure::Stage::kTransport, TransportFailure::kTimedOut,
       "The public API didn't respond in time"},
      {tls.url("api/"), SendFailure::Stage::kTransport, TransportFailure::kConnect,
       "Couldn't connect to the public API; check the address, connection, and TLS trust"},
      {refused, SendFailure::Stage::kTransport, TransportFailure::kConnect,
       "Couldn't connect to the public API; check the address, connection, and TLS trust"},
      // A plain-HTTP server spoken to in TLS: the handshake fails.
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/",
       SendFailure::Stage::kTransport, TransportFailure::kConnect,
       "Couldn't connect to the public API; check the address, connection, and TLS trust"},
      {garbage.url(), SendFailure::Stage::kTransport, TransportFailure::kOther,
       "Couldn't complete the public API request"},
      {hang_up.url(), SendFailure::Stage::kTransport, TransportFailure::kOther,
       "Couldn't complete the public API request"},
      // Once the head is in, a broken body is a read failure, time-out or not.
      {head_then_silence.url(), SendFailure::Stage::kBodyRead, TransportFailure::kTimedOut,
       "Couldn't finish reading the API response"},
      {cut_short.url(), SendFailure::Stage::kBodyRead, TransportFailure::kOther,
       "Couldn't finish reading the API response"},
  };
  const Client short_client = client(std::chrono::milliseconds(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto started = std::chrono::steady_clock::now();
    auto response = short_client.fetch({.url = c.url});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, c.stage);
    EXPECT_EQ(response.error().kind, c.kind);
    EXPECT_EQ(response.error().message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // The silent server saw the request itself: the time-out was the server's silence.
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(ClientTest, SendsBodiesFromMemoryAndFromFiles) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string content = "0123456789abcdefghij";
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fflush(file);
  const int fd = fileno(file);
  lseek(fd, 0, SEEK_SET);

  struct Case {
    std::string method;
    RequestBody body;
    std::string expected_line;
    std::string expected_body;
  };
  const Case cases[] = {
      {"POST", std::string(R"({"expiresIn":"30d"})"), "POST / HTTP/1.1", R"({"expiresIn":"30d"})"},
      {"PATCH", FileBody{fd, 5, 10}, "PATCH / HTTP/1.1", "56789abcde"},
      {"PUT", FileBody{fd, 0, 0}, "PUT / HTTP/1.1", ""},
      {"POST", std::monostate{}, "POST / HTTP/1.1", ""},
      {"DELETE", std::monostate{}, "DELETE / HTTP/1.1", ""},
      // A relayed request's empty body is no body at all for these.
      {"GET", std::string(), "GET / HTTP/1.1", ""},
      {"HEAD", std::string(), "HEAD / HTTP/1.1", ""},
      {"OPTIONS", FileBody{fd, 3, 0}, "OPTIONS / HTTP/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedServer server(http_reply(204, ""));
    auto response = client().send({.method = c.method, .url = server.url(), .body = c.body});
    ASSERT_TRUE(response.has_value()) << response.error();
    const std::string request = server.requests().at(0);
    const std::string head = head_of(request);
    EXPECT_THAT(head, testing::StartsWith(c.expected_line + "\r\n"));
    EXPECT_EQ(request.substr(head.size() + 2), c.expected_body);
    const bool framed = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    const std::string length = "\r\nContent-Length: " + std::to_string(c.expected_body.size());
    if (framed) {
      EXPECT_THAT(head, HasSubstr(length + "\r\n"));
    } else {
      EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    }
    // No content type is made up for a body.
    EXPECT_THAT(head, Not(HasSubstr("Content-Type")));
  }
  // The file position is the caller's: pread leaves it alone.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);

  // A file shorter than the promised length fails as an unreadable request body.
  ScriptedServer server(http_reply(204, ""));
  auto response = client().fetch({.method = "PATCH", .url = server.url(),
                                  .body = FileBody{fd, 15, 10}});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().request_body_failed);
  EXPECT_EQ(response.error().message, "Couldn't complete the public API request");
  std::fclose(file);
}

TEST_F(ClientTest, ReusesTheConnectionBetweenRequests) {
  ScriptedServer server(Reply(http_reply(200, "{}"), Reply::Then::kKeepOpen));
  const Client c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.send({.url = server.url()}).has_value());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientTest, SinkSeesTheHeadFirstAndMayStopWithoutAnError) {
  ScriptedServer server(http_reply(200, std::string(1 << 20, 'x'), "X-Kind: big\r\n"));
  struct Case {
    bool stop_at_head;
    std::size_t stop_after;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 1}}) {
    std::vector<std::string> events;
    std::size_t seen = 0;
    ResponseSink sink{
        .on_head =
            [&](const ResponseHead& head) {
              events.push_back("head " + std::to_string(head.status) + " " +
                               *find_header(head.headers, "x-kind"));
              return !c.stop_at_head;
            },
        .on_body =
            [&](std::string_view bytes) {
              if (seen == 0) events.push_back("body");
              seen += bytes.size();
              return seen < c.stop_after;
            },
    };
    auto ended = client().exchange({.url = server.url()}, sink);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->stopped);
    EXPECT_TRUE(ended->head_received);
    EXPECT_EQ(ended->head.status, 200);
    const std::vector<std::string> expected =
        c.stop_at_head ? std::vector<std::string>{"head 200 big"}
                       : std::vector<std::string>{"head 200 big", "body"};
    EXPECT_EQ(events, expected);
    EXPECT_LT(seen, std::size_t{1} << 20);
  }
}

TEST_F(ClientTest, OpenEndedStreamsDeliverBytesAsTheyArrive) {
  // The server sends one event and then nothing: without a total time-out the sink must get
  // the event while the connection is still open.
  ScriptedServer server(Reply(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "17\r\nevent: ready\ndata: {}\n\n\r\n",
      Reply::Then::kStall));
  std::string received;
  ResponseSink sink{.on_body = [&](std::string_view bytes) {
    received += bytes;
    return received.find("\n\n") == std::string::npos;
  }};
  auto ended = client(std::nullopt).exchange({.url = server.url()}, sink);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->stopped);
  EXPECT_EQ(received, "event: ready\ndata: {}\n\n");
}

TEST_F(ClientTest, CancelFlagEndsAQuietStream) {
  ScriptedServer server(Reply(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
      Reply::Then::kStall));
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto ended = client(std::nullopt).exchange({.url = server.url(), .cancel = &cancel}, {});
  canceller.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ClientTest, OneClientServesSeveralThreadsAtOnce) {
  ScriptedServer server([](const std::string& request) {
    // Echo the path so each thread can tell its answer apart.
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    return Reply(http_reply(200, path));
  });
  const Client shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = "/t" + std::to_string(i) + "/" + std::to_string(j);
        auto response = shared.send({.url = server.url(path)});
        if (response && response->body == path) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 40);
}

}  // namespace
}  // namespace keplux

namespace keplux {
namespace {

TEST_F(ClientTest, TrustsOnlyItsOwnAnchors) {
  test::TestHttpServer tls(test::TestHttpServer::Kind::kSelfSignedTls);
  tls.routes().Get("/api/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"gateway":true})", "application/json");
  });
  tls.start();

  // Anchored in the server's certificate, the same client settings connect and verify.
  auto anchored = build_client_trusting(std::chrono::seconds(10), tls.certificate_pem());
  ASSERT_TRUE(anchored.has_value());
  auto response = anchored->send({.url = tls.url("api/")});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->body, R"({"gateway":true})");

  // The built-in set doesn't hold it, and the usual OpenSSL overrides can't add it.
  char path[] = "/tmp/keplux-anchor-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, tls.certificate_pem().data(), tls.certificate_pem().size()),
            static_cast<ssize_t>(tls.certificate_pem().size()));
  close(fd);
  env_.set("SSL_CERT_FILE", path).set("SSL_CERT_DIR", "/tmp").set("CURL_CA_BUNDLE", path);
  auto refused = client().send({.url = tls.url("api/")});
  unlink(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Couldn't connect to the public API; check the address, connection, and TLS trust");
}

TEST_F(ClientTest, StatusCanBeJudgedBeforeTheBodyIsRead) {
  ScriptedServer server(http_reply(503, std::string(200000, 'x')));
  auto response = client().fetch({.url = server.url()}, kApiBodyLimit,
                                 [](int status) { return status >= 200 && status <= 299; });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_FALSE(response->body_read);
  EXPECT_EQ(response->body, "");
}

}  // namespace
}  // namespace keplux

namespace keplux {
namespace {

TEST_F(ClientTest, RequestsThatChangeThingsAreTransmittedAtMostOnce) {
  // A GET leaves a kept-alive connection behind; the server then closes it on the next request
  // without answering. libcurl would quietly send that request again on a new connection, which
  // for anything but GET and HEAD may apply a change twice. A changing request gets a fresh
  // connection of its own, or, when it may reuse one, goes over the kept-alive connection and
  // is not sent again when that fails.
  for (bool reuse : {false, true}) {
    for (const char* method : {"PATCH", "PUT", "DELETE", "POST"}) {
      SCOPED_TRACE(std::string(method) + (reuse ? " reusing" : " fresh"));
      std::atomic<int> changes{0};
      ScriptedServer server([&](const std::string& request) {
        if (request.starts_with("GET ")) {
          return Reply(http_reply(200, "{}"), Reply::Then::kKeepOpen);
        }
        // The first one is lost without an answer; a second one would be answered as applied.
        return Reply(++changes == 1 ? "" : http_reply(200, "{}"));
      });
      const Client c = client();
      ASSERT_TRUE(c.send({.url = server.url("api/")}).has_value());
      auto changed = c.fetch({.method = method,
                              .url = server.url("api/"),
                              .body = "{}",
                              .may_reuse_connection = reuse});
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().message, "Couldn't complete the public API request");
      EXPECT_EQ(changes.load(), 1);
    }
  }
}

TEST_F(ClientTest, ChangesThatMayReuseAConnectionDoSo) {
  ScriptedServer server(Reply(http_reply(202, "{}"), Reply::Then::kKeepOpen));
  const Client c = client();
  for (int i = 0; i < 3; ++i) {
    auto sent = c.send({.method = "POST", .url = server.url(), .body = "{}",
                        .may_reuse_connection = true});
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->status, 202);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ClientTest, SwitchingProtocolsIsReportedWithItsStatus) {
  ScriptedServer server(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  auto response = client().fetch({.url = server.url("api/")}, kApiBodyLimit,
                                 [](int status) { return status >= 200 && status <= 299; });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 101);
}

TEST_F(ClientTest, AProxyThatRefusesTheTunnelIsAConnectFailure) {
  for (const std::string& refusal :
       {http_reply(404, "no", "", "Not Found"),
        http_reply(407, "", "Proxy-Authenticate: Basic realm=\"p\"\r\n", "Proxy Authentication Required"),
        std::string("")}) {
    SCOPED_TRACE(refusal.substr(0, 12));
    ScriptedServer proxy(refusal);
    env_.set("HTTPS_PROXY", proxy.url());
    auto response = client().fetch({.url = "https://gateway.keplux.dev/api/"});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, TransportFailure::kConnect);
    EXPECT_EQ(response.error().message,
              "Couldn't connect to the public API; check the address, connection, and TLS trust");
    EXPECT_THAT(proxy.all_received(), testing::StartsWith("CONNECT gateway.keplux.dev:443 "));
  }
}

// A TLS server on 127.0.0.1 for one connection: it completes the handshake, reads what the
// client sends and hangs up without an answer.
class TlsHangUp {
 public:
  explicit TlsHangUp(const test::SelfSignedIdentity& identity)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(),
                                    static_cast<int>(identity.certificate_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(identity.private_key_pem.data(),
                                   static_cast<int>(identity.private_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char request[4096];
        if (SSL_read(ssl, request, sizeof request) > 0) requests_ = 1;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    });
  }
  ~TlsHangUp() {
    shutdown(listener_, SHUT_RDWR);  // wakes an accept that nobody answered
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  // 1 once a request arrived over a completed handshake.
  int requests() const { return requests_; }

 private:
  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(ClientTest, AProxyThatNoProxyBypassesIsNoTunnelFailure) {
  // The gateway is reached directly, past the proxy; it then hangs up without answering. That
  // is an ordinary broken exchange, not a tunnel the proxy refused.
  const test::SelfSignedIdentity identity = test::make_self_signed_identity();
  TlsHangUp gateway(identity);
  ScriptedServer proxy(http_reply(403, "no", "", "Forbidden"));
  env_.set("HTTPS_PROXY", proxy.url()).set("NO_PROXY", "127.0.0.1");
  auto c = build_client_trusting(std::chrono::seconds(10), identity.certificate_pem);
  ASSERT_TRUE(c.has_value());
  auto response = c->fetch({.url = gateway.url("api/")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(gateway.requests(), 1);
  EXPECT_EQ(proxy.all_received(), "");
  EXPECT_EQ(response.error().kind, TransportFailure::kOther);
  EXPECT_EQ(response.error().message, "Couldn't complete the public API request");
}

// The request line and header lines of a recorded request, in any order.
std::vector<std::string> head_lines(const std::string& request) {
  std::vector<std::string> lines;
  std::string head = head_of(request);
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ClientTest, AChannelSendsWhatTheClientSendsOverOneConnection) {
  ScriptedServer server(Reply(http_reply(202, R"({"accepted":true})"), Reply::Then::kKeepOpen));
  const Request request{.method = "POST",
                        .url = server.url("origin10/requests/r-1/reply?x=1"),
                        .headers = {{"Authorization", "Bearer k"},
                                    {"Content-Type", "application/json"},
                                    {"X-Empty", ""}},
                        .body = R"({"status":200})"};
  ASSERT_TRUE(client().send(request).has_value());
  Channel channel(client());
  for (int i = 0; i < 3; ++i) {
    std::string body;
    ResponseSink sink;
    sink.on_body = [&](std::string_view bytes) {
      body += bytes;
      return true;
    };
    auto sent = channel.exchange(request, sink);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->head.status, 202);
    EXPECT_EQ(body, R"({"accepted":true})");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(head_lines(requests[i]), head_lines(requests[0]));
    EXPECT_THAT(requests[i], testing::EndsWith("\r\n\r\n{\"status\":200}"));
  }
  EXPECT_EQ(channel.connections_opened(), 1u);
  EXPECT_EQ(server.connections(), 2);  // the client's own, and the channel's
}

// A URL goes where the client's own exchange sends it, whether the channel worked out its server
// from an earlier URL or sees it for the first time: plain paths, escapes, queries, fragments,
// a scheme in capitals, and a change of server in between.
TEST_F(ClientTest, AChannelSendsEachUrlWhereTheClientSendsIt) {
  ScriptedServer first(Reply(http_reply(202, "{}"), Reply::Then::kKeepOpen));
  ScriptedServer second(Reply(http_reply(202, "{}"), Reply::Then::kKeepOpen));
  auto upper_scheme = [](std::string url) { return "HTTP" + url.substr(4); };
  const std::string urls[] = {
      first.url("origin10/requests/r-1/reply"),
      first.url("origin10/requests/r-2/reply"),
      first.url("x/.hidden/..y/~u_-9/"),
      first.url("%7e/%41"),
      first.url("q?x=1&y=/z"),
      first.url("f#fragment"),
      second.url("origin10/requests/r-3/reply"),
      first.url("origin10/requests/r-4/reply"),
      upper_scheme(first.url("origin10/requests/r-5/reply")),
      first.url("origin10/requests/r-6/reply"),
  };
  Channel channel(client());
  for (const std::string& url : urls) {
    const Request request{.method = "POST", .url = url, .body = "{}"};
    ASSERT_TRUE(client().send(request).has_value()) << url;
    auto sent = channel.exchange(request, {});
    ASSERT_TRUE(sent.has_value()) << url;
    EXPECT_EQ(sent->head.status, 202) << url;
  }
  // Each server saw each of its requests twice, with the same head both times. (A kept
  // connection waiting for its next request takes its place in the server's list early, so
  // the list is compared without its order.)
  auto heads = [](const ScriptedServer& server) {
    std::map<std::vector<std::string>, int> seen;
    for (const std::string& request : server.requests()) ++seen[head_lines(request)];
    return seen;
  };
  for (const ScriptedServer* server : {&first, &second}) {
    for (const auto& [head, count] : heads(*server)) {
      EXPECT_EQ(count, 2) << testing::PrintToString(head);
    }
  }
  EXPECT_EQ(second.requests().size(), 2u);
  EXPECT_EQ(first.requests().size(), 2 * (std::size(urls) - 1));
  std::string lines;
  for (const std::string& request : first.requests()) lines += request.substr(0, request.find(' ', 5)) + "\n";
  EXPECT_THAT(lines, testing::HasSubstr("POST /x/.hidden/..y/~u_-9/\n"));
  EXPECT_THAT(lines, testing::HasSubstr("POST /q?x=1&y=/z\n"));
  EXPECT_THAT(lines, testing::HasSubstr("POST /origin10/requests/r-6/reply\n"));
}

TEST_F(ClientTest, AChannelGivesEachAnswerToItsOwnRequest) {
  // The server answers with the status the request's body names, so an answer handed to the
  // wrong request shows.
  ScriptedServer server([](const std::string& request) {
    const int status = std::stoi(request.substr(request.find("\r\n\r\n") + 4));
    return Reply(http_reply(status, "s" + std::to_string(status)), Reply::Then::kKeepOpen);
  });
  Channel channel(client());
  const auto post = [&](int status) {
    return Request{.method = "POST", .url = server.url("reply"), .body = std::to_string(status)};
  };
  const auto read = [&](int expected) {
    SCOPED_TRACE(expected);
    std::string body;
    ResponseSink sink;
    sink.on_body = [&](std::string_view bytes) {
      body += bytes;
      return true;
    };
    ASSERT_TRUE(channel.pending());
    auto answered = channel.finish(sink);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->head.status, expected);
    EXPECT_EQ(body, "s" + std::to_string(expected));
    EXPECT_FALSE(channel.pending());
  };

  // Sent now, read later: the answer waits on the connection until it is asked for.
  channel.send(post(202));
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  read(202);
  channel.send(post(409));
  read(409);
  // A second send before the first answer was read reads and drops that answer first.
  channel.send(post(500));
  channel.send(post(400));
  read(400);
  // Nothing sent, nothing to read.
  EXPECT_FALSE(channel.pending());
  auto nothing = channel.finish({});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind, TransportFailure::kOther);

  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(channel.connections_opened(), 1u);
}

TEST_F(ClientTest, AChannelCountsItsTimeOutFromTheSend) {
  // An answer looked for only after the time-out has run out fails at once, not a time-out
  // later.
  const auto timeout = std::chrono::seconds(2);
  ScriptedServer silent(ScriptedServer::silent());
  Channel channel(client(timeout));
  channel.send({.method = "POST", .url = silent.url(), .body = "{}"});
  std::this_thread::sleep_for(timeout + std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  auto answered = channel.finish({});
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind, TransportFailure::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, timeout / 2);
}

TEST_F(ClientTest, AChannelKeepsAFailedSendForTheNextFinish) {
  // Nothing listens on a port just released: the send fails, and its failure is the answer.
  Channel channel(client());
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/r";
  channel.send({.method = "POST", .url = url, .body = "{}"});
  EXPECT_TRUE(channel.pending());
  auto answered = channel.finish({});
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind, TransportFailure::kConnect);
  EXPECT_FALSE(channel.pending());
}

TEST_F(ClientTest, AChannelSendsEachRequestAtMostOnce) {
  // The second request meets a connection the server drops without answering: it fails, and
  // is not sent again; the next one goes over a new connection.
  std::atomic<int> seen{0};
  ScriptedServer server([&](const std::string&) {
    return ++seen == 2 ? Reply("") : Reply(http_reply(202, "{}"), Reply::Then::kKeepOpen);
  });
  Channel channel(client());
  const Request request{.method = "POST", .url = server.url("reply"), .body = "{}"};
  EXPECT_TRUE(channel.exchange(request, {}).has_value());
  auto lost = channel.exchange(request, {});
  ASSERT_FALSE(lost.has_value());
  EXPECT_FALSE(lost.error().head_received);
  EXPECT_EQ(seen.load(), 2);
  EXPECT_TRUE(channel.exchange(request, {}).has_value());
  EXPECT_EQ(seen.load(), 3);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ClientTest, AChannelOpensANewConnectionWhenTheKeptOneWasClosed) {
  // The server answers and closes; the channel sees the closed connection before it writes.
  ScriptedServer server(Reply(http_reply(202, "{}"), Reply::Then::kClose));
  Channel channel(client());
  const Request request{.method = "POST", .url = server.url("reply"), .body = "{}"};
  for (int i = 0; i < 3; ++i) {
    // Give the close time to arrive: a request written in the meantime would be lost.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto sent = channel.exchange(request, {});
    ASSERT_TRUE(sent.has_value()) << i;
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(channel.connections_opened(), 3u);
}

TEST_F(ClientTest, AChannelEndsOnItsClientsTimeOutAndOnBrokenAnswers) {
  ScriptedServer silent(ScriptedServer::silent());
  Channel slow(client(std::chrono::milliseconds(300)));
  auto timed_out = slow.exchange({.method = "POST", .url = silent.url(), .body = "{}"}, {});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, TransportFailure::kTimedOut);

  for (const char* broken : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                             "not an answer\r\n\r\n", "HTTP/1.1 200 OK\r\n folded: x\r\n\r\n"}) {
    SCOPED_TRACE(broken);
    ScriptedServer server(broken);
    Channel channel(client());
    auto answered = channel.exchange({.method = "POST", .url = server.url(), .body = "{}"}, {});
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().kind, TransportFailure::kOther);
  }
}

TEST_F(ClientTest, AChannelVerifiesTlsAsTheClientDoes) {
  test::TestHttpServer tls(test::TestHttpServer::Kind::kSelfSignedTls);
  tls.routes().Post("/reply", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 202;
    res.set_content(req.body, "application/json");
  });
  tls.start();
  auto anchored = build_client_trusting(std::chrono::seconds(10), tls.certificate_pem());
  ASSERT_TRUE(anchored.has_value());
  Channel channel(*anchored);
  for (const char* body : {R"({"n":1})", R"({"n":2})"}) {
    std::string echoed;
    ResponseSink sink;
    sink.on_body = [&](std::string_view bytes) {
      echoed += bytes;
      return true;
    };
    auto sent = channel.exchange({.method = "POST", .url = tls.url("reply"), .body = body}, sink);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->head.status, 202);
    EXPECT_EQ(echoed, body);
  }
  EXPECT_EQ(channel.connections_opened(), 1u);

  Channel untrusting(client());
  auto refused = untrusting.exchange({.method = "POST", .url = tls.url("reply"), .body = "{}"}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportFailure::kConnect);
}

TEST_F(ClientTest, AChannelLeavesProxiedRequestsToTheClient) {
  // The proxy from the environment still gets the request, as with every other request.
  ScriptedServer proxy(http_reply(202, "{}"));
  env_.set("HTTP_PROXY", proxy.url());
  Channel channel(client());
  auto sent = channel.exchange(
      {.method = "POST", .url = "http://gateway.test:8080/reply", .body = "{}"}, {});
  ASSERT_TRUE(sent.has_value());
  EXPECT_THAT(proxy.all_received(), testing::StartsWith("POST http://gateway.test:8080/reply "));
  EXPECT_EQ(channel.connections_opened(), 0u);
}

TEST_F(ClientTest, AChannelHandsOnAnAnswerTheClientGotWhole) {
  // Through a proxy the whole exchange happens at the send; the answer still reaches the sink
  // at the finish, which may still stop it, and a body past what is kept is not passed off as
  // complete.
  struct Case {
    std::string body;
    bool stop_at_head;
    bool ok;
    bool stopped;
  } cases[] = {
      {R"({"accepted":true})", false, true, false},
      {R"({"accepted":true})", true, true, true},
      {std::string(kApiBodyLimitBytes + 1, 'x'), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    ScriptedServer proxy(http_reply(503, c.body));
    env_.set("HTTP_PROXY", proxy.url());
    Channel channel(client());
    channel.send({.method = "POST", .url = "http://gateway.test:8080/reply", .body = "{}"});
    EXPECT_TRUE(channel.pending());
    int status = 0;
    std::string body;
    ResponseSink sink;
    sink.on_head = [&](const ResponseHead& head) {
      status = head.status;
      return !c.stop_at_head;
    };
    sink.on_body = [&](std::string_view bytes) {
      body += bytes;
      return true;
    };
    auto answered = channel.finish(sink);
    EXPECT_EQ(status, 503);
    ASSERT_EQ(answered.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(answered->stopped, c.stopped);
      EXPECT_EQ(body, c.stopped ? "" : c.body);
    } else {
      EXPECT_TRUE(answered.error().head_received);
    }
    EXPECT_FALSE(channel.pending());
  }
}

// An answer read late doesn't make its connection look fresh: its idle time counts from the
// send, so a change doesn't go out over a connection the server may be closing.
TEST_F(ClientTest, AChannelCountsTheIdleTimeOfAConnectionFromTheSendWhenItsAnswerIsReadLate) {
  ScriptedServer server(Reply(http_reply(202, "{}"), Reply::Then::kKeepOpen));
  Channel channel(client());
  const Request request{.method = "POST", .url = server.url("reply"), .body = "{}"};
  channel.send(request);
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The server answered at once; its connection then sits idle on its side for 2.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(channel.finish({}).has_value());
  ASSERT_TRUE(channel.exchange(request, {}).has_value());
  // Idle over two seconds: a request that changes something must not go over it.
  EXPECT_EQ(channel.connections_opened(), 2u);
}

// Through a proxy, an answer that breaks off after its head still shows its status.
TEST_F(ClientTest, AChannelHandsOnTheHeadOfAnAnswerTheClientGotOnlyInPart) {
  ScriptedServer proxy(Reply("HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\n\r\nshort"));
  env_.set("HTTP_PROXY", proxy.url());
  Channel channel(client());
  channel.send({.method = "POST", .url = "http://gateway.test:8080/reply", .body = "{}"});
  int status = 0;
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) {
    status = head.status;
    return true;
  };
  auto answered = channel.finish(sink);
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(answered.error().head_received);
  EXPECT_EQ(status, 202);  // the exchange straight through the client shows it
}
}  // namespace
}  // namespace keplux
