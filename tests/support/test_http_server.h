// A real HTTP server for tests (cpp-httplib), plain or TLS with a self-signed certificate made
// in memory at start-up, served from a background thread on 127.0.0.1 with a free port.
//
//   TestHttpServer server(TestHttpServer::Kind::kSelfSignedTls);
//   server.routes().Get("/api/", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("{}", "application/json");
//   });
//   server.start();
//   ... server.url("api/") is "https://127.0.0.1:PORT/api/"
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace keplux::test {

// A self-signed certificate for 127.0.0.1 and localhost, and its key, both PEM.
struct SelfSignedIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};
SelfSignedIdentity make_self_signed_identity();

class TestHttpServer {
 public:
  enum class Kind { kPlain, kSelfSignedTls };
  explicit TestHttpServer(Kind kind = Kind::kPlain);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Register handlers here before start().
  httplib::Server& routes() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves until destruction; returns once it accepts.
  void start();

  int port() const { return port_; }
  // "http(s)://127.0.0.1:PORT/" followed by `path` (without its leading slash).
  std::string url(std::string_view path = "") const;
  // The TLS certificate (empty for a plain server).
  const std::string& certificate_pem() const { return identity_.certificate_pem; }

 private:
  Kind kind_;
  SelfSignedIdentity identity_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace keplux::test
