// What every request handler of the gateway shares: its options, the durable store, the
// Origin relay, the fault table, and the per-request view of one HTTP exchange (`Call`).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "faults.h"
#include "listen_address.h"
#include "relay.h"
#include "site_cache.h"
#include "store.h"

namespace keplux::devgw {

// Sizes the gateway holds to; the single-request hosting limit matches the command line's.
inline constexpr uint64_t kMaxHostingBytes = 94371840;       // 90 MiB
inline constexpr uint64_t kDefaultMaxChunkBytes = 4194304;   // 4 MiB
inline constexpr size_t kMaxJsonBody = 65536;
inline constexpr size_t kMaxRelayBody = 1048576;             // public request bodies relayed
inline constexpr size_t kMaxReplyBody = 4194304;             // Origin reply documents
inline constexpr size_t kMaxApiBody = 1048576;               // private API bodies

struct GatewayOptions {
  std::string data_dir;  // empty: a fresh temporary directory, removed when the gateway stops
  ListenAddress listen{"127.0.0.1", 0};
  RelayLimits relay;
  std::chrono::milliseconds keepalive_interval{15000};  // comment lines on idle event streams
  bool faults_enabled = false;
  uint64_t max_chunk_bytes = kDefaultMaxChunkBytes;
  size_t threads = 64;
  std::function<int64_t()> clock;  // seconds since the epoch; the system clock when empty
};

// Public traffic since start, for the capacity endpoint.
struct Usage {
  int64_t requests = 0;
  int64_t bytes = 0;
};

class Context {
 public:
  Context(GatewayOptions opts, std::string dir, std::unique_ptr<Store> st)
      : options(std::move(opts)), data_dir(std::move(dir)), store(std::move(st)),
        relay(options.relay) {}

  int64_t now() const;
  std::string sites_dir() const { return data_dir + "/sites"; }
  std::string uploads_dir() const { return data_dir + "/uploads"; }
  std::string tmp_dir() const { return data_dir + "/tmp"; }

  // Marks an upload session busy while one request works on it; false when it already is.
  bool claim_upload(const std::string& upload_id);
  void release_upload(const std::string& upload_id);

  void count_public(const std::string& app_id, int64_t bytes);
  Usage usage(const std::string& app_id);

  GatewayOptions options;
  std::string data_dir;
  std::unique_ptr<Store> store;
  Relay relay;
  FaultTable faults;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex publish_mutex;  // one publication switch at a time
  SiteCache site_cache;

 private:
  std::mutex mutex_;
  std::set<std::string> busy_uploads_;
  std::map<std::string, Usage> usage_;
};

// One HTTP exchange as the handlers see it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null when the request carries no body
  RequestFaults faults;
  std::string origin;  // how the client addressed the gateway, e.g. "http://127.0.0.1:8642"
  bool body_consumed = false;
};

}  // namespace keplux::devgw
