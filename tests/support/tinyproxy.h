// A real forward proxy for tests: Debian's tinyproxy, run in the foreground on a free
// 127.0.0.1 port with a minimal configuration in a temporary directory, stopped (by its process
// ID) when the object goes away. It adds "Via: 1.1 keplux-test-proxy (...)" to what it forwards.
//
//   if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
//   TinyProxy proxy;
//   env.set("HTTP_PROXY", proxy.url());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_tree.h"

namespace keplux::test {

class TinyProxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";
  static constexpr const char* kViaName = "keplux-test-proxy";
  static bool available();

  // Starts the proxy and waits until it accepts connections; throws when it can't.
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::string log() const;  // what tinyproxy has printed so far

 private:
  TempTree dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace keplux::test
