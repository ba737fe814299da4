// A scripted raw TCP server for tests: listens on 127.0.0.1 with a free port, reads each HTTP
// request (head plus a Content-Length body), answers with bytes the test chose (or never
// answers), and records every byte it received so a test can assert what a client sent.
//
//   ScriptedServer server("HTTP/1.1 204 No Content\r\n\r\n");
//   client.send({.url = server.url("api/")});
//   EXPECT_THAT(server.requests().at(0), HasSubstr("user-agent"));
//
// Each connection is served on its own thread; the destructor closes everything and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keplux::test {

// What to send back for one request, and what to do with the connection afterwards.
struct Reply {
  enum class Then {
    kClose,     // close the connection after writing
    kKeepOpen,  // read the next request on the same connection
    kStall,     // keep the connection open and send nothing more (a server gone silent)
  };
  Reply(std::string bytes, Then then = Then::kClose) : bytes(std::move(bytes)), then(then) {}
  Reply(const char* bytes, Then then = Then::kClose) : bytes(bytes), then(then) {}
  std::string bytes;
  Then then;
};

class ScriptedServer {
 public:
  // Gets the whole request as received (head and body) and returns the reply.
  using Responder = std::function<Reply(const std::string& request)>;

  // Answers every request with the same reply.
  explicit ScriptedServer(Reply reply);
  explicit ScriptedServer(Responder responder);
  // A server that accepts connections and reads requests but never answers.
  static Responder silent();

  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/" followed by `path` (without its leading slash).
  std::string url(std::string_view path = "") const;

  // Requests received so far, complete or cut short, in arrival order.
  std::vector<std::string> requests() const;
  // Everything received on all connections, concatenated (for "never reached the server").
  std::string all_received() const;
  // Connections accepted so far.
  int connections() const;
  // Reply bytes actually written (a client that stopped reading makes this smaller).
  std::uint64_t bytes_sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Builds a complete HTTP/1.1 reply with Content-Length; `extra_headers` are "Name: value" lines
// each ending in "\r\n".
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "",
                       std::string_view reason = "X");

}  // namespace keplux::test
