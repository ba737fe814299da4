// Fault injection for tests: rules that make matching requests misbehave in one chosen way
// (delay, a status with retry-after, a dropped connection after N body bytes, a wrong
// Upload-Offset, a truncated reply body, an event stream that ends). Off unless the gateway
// was started with faults enabled; rules live in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace keplux::devgw {

enum class FaultAction { kDelay, kStatus, kDrop, kWrongOffset, kTruncate, kEndStream };

struct FaultRule {
  int64_t id = 0;
  std::string method;         // empty matches every method
  std::string path_contains;  // empty matches every path
  int64_t times = 1;          // matches left
  FaultAction action = FaultAction::kDelay;
  int64_t delay_ms = 0;
  int status = 503;
  std::string retry_after;    // sent as-is when not empty
  int64_t after_bytes = 0;    // drop / truncate
  int64_t offset_delta = 1;   // wrong offset
  int64_t after_events = 1;   // end stream
};

// What the faults matched for one request ask its handler to do.
struct RequestFaults {
  std::optional<std::chrono::milliseconds> delay;
  std::optional<std::pair<int, std::string>> status;  // status and retry-after
  std::optional<uint64_t> drop_after_bytes;
  std::optional<int64_t> offset_delta;
  std::optional<uint64_t> truncate_after_bytes;
  std::optional<int64_t> end_stream_after_events;
};

// Reads a rule from its JSON form, for example
// {"action":"status","status":503,"retryAfter":"30","method":"POST","pathContains":"/hosting"}.
Result<FaultRule> parse_fault_rule(const nlohmann::json& value);
nlohmann::json fault_rule_json(const FaultRule& rule);

class FaultTable {
 public:
  int64_t add(FaultRule rule);
  void clear();
  std::vector<FaultRule> list() const;
  // Consumes one use of every rule that matches.
  RequestFaults take(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  int64_t next_id_ = 1;
};

}  // namespace keplux::devgw
