// Helpers for the gateway's own tests (header-only, included by *_test.cc only): a temporary
// directory, ZIP fixtures, an in-process gateway with a client, a raw socket for requests a
// well-behaved client wouldn't make, and a scripted Origin listener reading the event stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway.h"

namespace keplux::devgw::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-gw-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ZipEntry {
  std::string name;
  std::string content;
  int method = Z_DEFLATED;  // or 0 (stored)
  uint32_t unix_mode = 0100644;  // 0: no Unix mode bits (made on "MS-DOS")
  const char* password = nullptr;
};

// Writes a ZIP archive with the given entries, in order.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    info.external_fa = uLong(e.unix_mode) << 16;
    uLong made_by = e.unix_mode ? (3u << 8) | 20u : 20u;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size()));
    ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      e.method, e.method ? 6 : 0, 0, -MAX_WBITS, 8,
                                      Z_DEFAULT_STRATEGY, e.password, crc, made_by, 0, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, e.content.data(), unsigned(e.content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  std::filesystem::path p = dir.path() / "bundle.zip";
  write_zip(p, entries);
  return read_file(p);
}

struct TestApp {
  std::string id;
  std::string host;
  std::string key;
  std::string site;     // "/_keplux-dev/host/HOST/"
  std::string control;  // site + "api/app11"
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + key}}; }
};

// A gateway started in this process on a free loopback port.
class Harness {
 public:
  explicit Harness(GatewayOptions options = {}, std::string data_dir = "") {
    signal(SIGPIPE, SIG_IGN);
    options.listen = ListenAddress{"127.0.0.1", 0};
    options.data_dir = data_dir.empty() ? own_dir_.str() : data_dir;
    if (!options.clock) options.clock = [this] { return now; };
    options_ = options;
    start();
  }

  void start() {
    Result<std::unique_ptr<Gateway>> gw = Gateway::start(options_);
    if (!gw) {
      ADD_FAILURE() << gw.error();
      std::abort();
    }
    gateway = std::move(*gw);
  }

  void restart() {
    gateway->stop();
    gateway.reset();
    start();
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", gateway->port());
    c->set_read_timeout(10, 0);
    return c;
  }

  TestApp create_app(const std::string& expires_in = "30d") {
    auto c = client();
    auto r = c->Post("/api/app11/apps", nlohmann::json{{"expiresIn", expires_in}}.dump(),
                     "application/json");
    TestApp app;
    if (!r || r->status != 201) {
      ADD_FAILURE() << "app creation failed";
      return app;
    }
    auto body = nlohmann::json::parse(r->body);
    app.id = body["appId"];
    app.host = body["appHost"];
    app.key = body["managementKey"];
    app.site = body["localDevUrl"];
    app.control = app.site + "api/app11";
    return app;
  }

  uint16_t port() const { return gateway->port(); }

  int64_t now = 1800000000;  // 2027-01-15T08:00:00Z; tests move it
  std::unique_ptr<Gateway> gateway;

 private:
  TempDir own_dir_;
  GatewayOptions options_;
};

// The Host header value that names the harness's gateway.
inline std::string host_of(const Harness& h) { return "127.0.0.1:" + std::to_string(h.port()); }

// A raw TCP connection to the gateway for requests that are cut short or never read.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~RawConnection() { close(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }

  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string read_all(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, size_t(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads until `needle` has arrived (or the time runs out).
  std::string read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(buf, size_t(n));
    }
    size_t at = buffer_.find(needle);
    if (at == std::string::npos) return std::exchange(buffer_, "");
    std::string out = buffer_.substr(0, at + needle.size());
    buffer_.erase(0, at + needle.size());
    return out;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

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
  ScriptedListener(uint16_t port, const TestApp& app) : conn_(port) {
    conn_.send("GET " + app.site + "api/origin10/events HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port) + "\r\n"
               "Authorization: Bearer " + app.key + "\r\nAccept: text/event-stream\r\n\r\n");
    head = conn_.read_until("\r\n\r\n", std::chrono::seconds(5));
  }

  // The next event other than comments, or nothing within `timeout`.
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string block = conn_.read_until("\n\n", left);
      if (block.empty() || !block.ends_with("\n\n")) return std::nullopt;
      SseEvent event;
      std::string data;
      std::istringstream lines(block);
      std::string line;
      while (std::getline(lines, line)) {
        // Chunked transfer framing lines (sizes, CRLF) are not part of the event text.
        if (line.starts_with("event: ")) event.name = line.substr(7);
        size_t at = line.find("data: ");
        if (at != std::string::npos) data = line.substr(at + 6);
        if (line.find(": keep-alive") != std::string::npos) comments++;
      }
      if (event.name.empty()) continue;
      event.data = nlohmann::json::parse(data, nullptr, false);
      return event;
    }
    return std::nullopt;
  }

  // True when the gateway ended the stream (the final chunk or a closed connection).
  bool ended(std::chrono::milliseconds timeout) {
    std::string rest = conn_.read_until("\r\n0\r\n\r\n", timeout);
    return conn_.closed() || rest.ends_with("\r\n0\r\n\r\n");
  }

  void disconnect() { conn_.close(); }

  std::string head;
  int comments = 0;

 private:
  RawConnection conn_;
};

}  // namespace keplux::devgw::testing
