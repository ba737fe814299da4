// Drives one backend exchange of `origin run` for bench/loopback-exchange: the same GET to a
// loopback service, one after another, over the relay's loopback client or over the program's
// general (libcurl) client, and prints the process CPU time and the wall time per request.
//
//   loopback_exchange_bench loopback|libcurl PORT COUNT
//
// Both read and discard the whole answer and keep their connection alive between requests,
// as the relay's workers do.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client.h"
#include "origin/loopback_http.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: loopback_exchange_bench loopback|libcurl PORT COUNT\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const int port = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  if ((kind != "loopback" && kind != "libcurl") || port <= 0 || port > 65535 || count <= 0) {
    std::fputs("loopback_exchange_bench: bad arguments\n", stderr);
    return 2;
  }
  std::size_t received = 0;
  keplux::ResponseSink sink;
  sink.on_head = [](const keplux::ResponseHead& head) { return head.status == 200; };
  sink.on_body = [&](std::string_view bytes) {
    received += bytes.size();
    return true;
  };

  keplux::LoopbackConnections connections;
  keplux::LoopbackRequest loopback{"127.0.0.1", static_cast<std::uint16_t>(port), "GET", "/", {}, ""};
  auto client = keplux::build_client(std::chrono::seconds(8));
  if (!client) {
    std::fprintf(stderr, "loopback_exchange_bench: %s\n", client.error().c_str());
    return 1;
  }
  keplux::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";

  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    bool ok;
    if (kind == "loopback") {
      ok = connections.exchange(loopback, sink).end == keplux::LoopbackResult::End::kComplete;
    } else {
      auto ended = client->exchange(request, sink);
      ok = ended && !ended->stopped;
    }
    if (!ok) {
      std::fprintf(stderr, "loopback_exchange_bench: request %ld failed\n", i);
      return 1;
    }
  }
  const double cpu = cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("%s %.2f %.2f %zu\n", std::string(kind).c_str(), cpu * 1e6 / count,
              wall * 1e6 / count, received);
  return 0;
}
