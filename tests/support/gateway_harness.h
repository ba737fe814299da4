// The development gateway inside the test process, for the gateway's own tests: started on a
// free loopback port with a clock the test moves, a client for it, a raw socket for requests a
// well-behaved client wouldn't make, and a scripted Origin listener reading the event stream.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devgateway/gateway.h"
#include "support/temp_tree.h"

namespace keplux::test {

// An app the harness created, with its key and addresses under the gateway.
struct TestApp {
  std::string id;
  std::string host;
  std::string key;
  std::string site;     // "/_keplux-dev/host/HOST/"
  std::string control;  // site + "api/app11"
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + key}}; }
};

// A gateway started in this process on a free loopback port, with its own data folder unless
// given one.
class GatewayHarness {
 public:
  explicit GatewayHarness(devgw::GatewayOptions options = {}, std::string data_dir = "");

  void start();
  void restart();

  std::unique_ptr<httplib::Client> client() const;
  // Creates an app through the public API; fails the test (and returns an empty app) when the
  // gateway refuses.
  TestApp create_app(const std::string& expires_in = "30d");

  uint16_t port() const { return gateway->port(); }
  // The Host header value that names this gateway.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  int64_t now = 1800000000;  // 2027-01-15T08:00:00Z; tests move it
  std::unique_ptr<devgw::Gateway> gateway;

 private:
  TempTree own_dir_;
  devgw::GatewayOptions options_;
};

// A raw TCP connection to a loopback port for requests that are cut short or never read.
class RawConnection {
 public:
  // From `source` (another loopback address stands for another client).
  explicit RawConnection(uint16_t port, const char* source = nullptr);
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Ends this side of the connection (a half-close): the peer reads the end of the requests,
  // and its answers can still come back.
  void end_sending();
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string read_all(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `needle` has arrived (or the time runs out).
  std::string read_until(std::string_view needle, std::chrono::milliseconds timeout);
  void close();
  // Whether read_until saw the peer close the connection.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
};

struct SseEvent {
  std::string name;
  nlohmann::json data;
};

// A scripted Origin listener: holds the event stream open and hands out its events.
class ScriptedListener {
 public:
  ScriptedListener(uint16_t port, const TestApp& app);

  // The next event other than comments, or nothing within `timeout`.
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the gateway ended the stream (the final chunk or a closed connection).
  bool ended(std::chrono::milliseconds timeout);
  void disconnect() { conn_.close(); }

  std::string head;
  int comments = 0;

 private:
  RawConnection conn_;
};

}  // namespace keplux::test
