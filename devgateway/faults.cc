/*
 * Parses, prints and applies fault rules. parse_fault_rule checks the action against kActions and
 * each optional member against its range; fault_rule_json prints back only the members the action
 * uses. FaultTable keeps rules behind a mutex, numbering them from 1, and take folds every
 * matching rule into one RequestFaults, spending one use of each.
 */
#include "faults.h"

#include <algorithm>
#include <array>

namespace keplux::devgw {
namespace {

struct ActionName {
  FaultAction action;
  std::string_view name;
};

// Parsing and printing both look names up here, so an action always prints under the name it was
// parsed from.
constexpr std::array<ActionName, 6> kActions = {{
    {FaultAction::kDelay, "delay"},
    {FaultAction::kStatus, "status"},
    {FaultAction::kDrop, "drop"},
    {FaultAction::kWrongOffset, "wrongOffset"},
    {FaultAction::kTruncate, "truncate"},
    {FaultAction::kEndStream, "endStream"},
}};

// Reads an optional integer member within [low, high].
Result<void> read_int(const nlohmann::json& v, const char* name, int64_t low, int64_t high,
                      int64_t& out) {
  // An absent member leaves out untouched, so the rule keeps its default, for example times 1.
  if (!v.contains(name)) return {};
  const nlohmann::json& m = v.at(name);
  // A non-integer such as 1.5 or "3" fails before get<int64_t> is tried, so the range check only
  // ever sees integers.
  if (!m.is_number_integer() || m.get<int64_t>() < low || m.get<int64_t>() > high) {
    return fail(std::string(name) + " must be an integer from " + std::to_string(low) + " to " +
                std::to_string(high));
  }
  out = m.get<int64_t>();
  return {};
}

Result<void> read_text(const nlohmann::json& v, const char* name, std::string& out) {
  if (!v.contains(name)) return {};
  if (!v.at(name).is_string()) return fail(std::string(name) + " must be a string");
  out = v.at(name).get<std::string>();
  return {};
}

}  // namespace

Result<FaultRule> parse_fault_rule(const nlohmann::json& v) {
  if (!v.is_object()) return fail("A fault rule is a JSON object");
  if (!v.contains("action") || !v.at("action").is_string()) {
    return fail("action must be one of delay, status, drop, wrongOffset, truncate, endStream");
  }
  FaultRule rule;
  std::string action = v.at("action").get<std::string>();
  auto it = std::find_if(kActions.begin(), kActions.end(),
                         [&](const ActionName& a) { return a.name == action; });
  if (it == kActions.end()) {
    return fail("action must be one of delay, status, drop, wrongOffset, truncate, endStream");
  }
  rule.action = it->action;
  // status passes through an int64_t because read_int writes one; its 200 to 599 range keeps the
  // later cast to int in bounds.
  int64_t status = rule.status;
  // Every member is read before any result is checked, left to right, and the first failure in
  // this order is reported: {"times":0,"status":99} reports times.
  for (Result<void> r : {read_text(v, "method", rule.method),
                         read_text(v, "pathContains", rule.path_contains),
                         read_text(v, "retryAfter", rule.retry_after),
                         read_int(v, "times", 1, 1000000, rule.times),
                         read_int(v, "delayMs", 0, 60000, rule.delay_ms),
                         read_int(v, "status", 200, 599, status),
                         read_int(v, "afterBytes", 0, int64_t(1) << 40, rule.after_bytes),
                         read_int(v, "offsetDelta", -(int64_t(1) << 40), int64_t(1) << 40,
                                  rule.offset_delta),
                         read_int(v, "afterEvents", 0, 1000000, rule.after_events)}) {
    if (!r) return fail(r.error());
  }
  rule.status = static_cast<int>(status);
  // retryAfter ends up in a header value; control characters and DEL are refused, so "a\nb" fails
  // here.
  for (char c : rule.retry_after) {
    if (c < 0x20 || c == 0x7F) return fail("retryAfter must be printable text");
  }
  return rule;
}

nlohmann::json fault_rule_json(const FaultRule& rule) {
  nlohmann::json out = nlohmann::json::object();
  for (const ActionName& a : kActions) {
    if (a.action == rule.action) out["action"] = a.name;
  }
  out["id"] = rule.id;
  out["method"] = rule.method;
  out["pathContains"] = rule.path_contains;
  out["times"] = rule.times;
  // Only the member that drives this action is printed: a delay rule shows delayMs but no status.
  switch (rule.action) {
    case FaultAction::kDelay: out["delayMs"] = rule.delay_ms; break;
    case FaultAction::kStatus:
      out["status"] = rule.status;
      out["retryAfter"] = rule.retry_after;
      break;
    case FaultAction::kDrop:
    case FaultAction::kTruncate: out["afterBytes"] = rule.after_bytes; break;
    case FaultAction::kWrongOffset: out["offsetDelta"] = rule.offset_delta; break;
    case FaultAction::kEndStream: out["afterEvents"] = rule.after_events; break;
  }
  return out;
}

int64_t FaultTable::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rule.id = next_id_++;
  rules_.push_back(rule);
  return rule.id;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FaultRule> FaultTable::list() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so the caller can iterate while other requests change the table.
  return rules_;
}

RequestFaults FaultTable::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  RequestFaults out;
  for (FaultRule& rule : rules_) {
    // Method compares exactly, so "post" does not match POST; path_contains is a plain substring
    // test.
    if (!rule.method.empty() && rule.method != method) continue;
    if (!rule.path_contains.empty() && path.find(rule.path_contains) == std::string_view::npos) {
      continue;
    }
    // When several matching rules set the same fault, the later rule in the table wins, yet every
    // matching rule loses a use.
    switch (rule.action) {
      case FaultAction::kDelay: out.delay = std::chrono::milliseconds(rule.delay_ms); break;
      case FaultAction::kStatus: out.status = {rule.status, rule.retry_after}; break;
      case FaultAction::kDrop: out.drop_after_bytes = uint64_t(rule.after_bytes); break;
      case FaultAction::kWrongOffset: out.offset_delta = rule.offset_delta; break;
      case FaultAction::kTruncate: out.truncate_after_bytes = uint64_t(rule.after_bytes); break;
      case FaultAction::kEndStream: out.end_stream_after_events = rule.after_events; break;
    }
    --rule.times;
  }
  // A rule added with times 2 matches two requests and is gone before the third.
  std::erase_if(rules_, [](const FaultRule& r) { return r.times <= 0; });
  return out;
}

}  // namespace keplux::devgw
