#include "main/health.h"

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "platform/json_text.h"
#include "platform/output.h"

namespace keplux {
namespace {

constexpr std::string_view kWithinReach = "Keplux is within reach.";
constexpr std::string_view kSchemaPrefix = "keplux.gateway-api.";

bool is_success(int status) { return status >= 200 && status <= 299; }

// Whether a body is a gateway's answer: an object with `gateway` the JSON value true and a
// `schemaVersion` string under the gateway API's prefix. Empty on success, else the message.
std::string judge_body(const std::string& body) {
  std::optional<nlohmann::json> parsed = parse_json_text(body);
  if (!parsed) return "The public API didn't return valid JSON";
  const nlohmann::json& doc = *parsed;
  if (doc.is_object()) {
    auto gateway = doc.find("gateway");
    auto schema = doc.find("schemaVersion");
    if (gateway != doc.end() && gateway->is_boolean() && gateway->get<bool>() &&
        schema != doc.end() && schema->is_string() &&
        schema->get_ref<const std::string&>().starts_with(kSchemaPrefix)) {
      return {};
    }
  }
  return "The reply wasn't a Keplux gateway response";
}

// The check's steps up to its verdict: empty on success, else the first failure's message.
std::string check(const std::string& url, std::chrono::nanoseconds total_timeout) {
  auto client = build_client(total_timeout);
  if (!client) return client.error();
  // The client's default headers are exactly the ones this check sends.
  auto response = client->send({.url = url}, kApiBodyLimit, is_success);
  if (!response) return response.error();
  if (!is_success(response->status)) {
    return "The public API returned HTTP " + std::to_string(response->status);
  }
  return judge_body(response->body);
}

}  // namespace

HealthOutcome check_health(const BaseUrl& base, std::chrono::nanoseconds total_timeout) {
  HealthOutcome outcome;
  outcome.url = base.resolve("api/");
  const auto started = std::chrono::steady_clock::now();
  std::string failure = check(outcome.url, total_timeout);
  const auto ended = std::chrono::steady_clock::now();
  outcome.ok = failure.empty();
  outcome.message = outcome.ok ? std::string(kWithinReach) : std::move(failure);
  outcome.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  return outcome;
}

HealthReport render_health(const HealthOutcome& outcome, bool json) {
  HealthReport report;
  if (json) {
    nlohmann::ordered_json doc;
    doc["check"] = "public-api";
    doc["elapsedMs"] = outcome.elapsed_ms;
    doc["message"] = outcome.message;
    doc["ok"] = outcome.ok;
    doc["url"] = outcome.url;
    // The texts are ASCII (a serialised URL, fixed sentences); replace anything else rather
    // than throw.
    report.out = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (outcome.ok) {
    report.out = outcome.message + " (" + std::to_string(outcome.elapsed_ms) + " ms)\n" +
                 "Public API responding at " + outcome.url + "\n";
  } else {
    report.err = "Keplux check: " + outcome.message + ".\n" + "Checked " + outcome.url + "\n";
  }
  return report;
}

int run_health(const BaseUrl& base, bool json) {
  const HealthOutcome outcome = check_health(base);
  const HealthReport report = render_health(outcome, json);
  bool printed = true;
  if (!report.out.empty()) printed = write_stdout(report.out) && printed;
  if (!report.err.empty()) printed = write_stderr(report.err) && printed;
  // A pass that couldn't be reported isn't reported as a pass.
  return outcome.ok && printed ? 0 : 1;
}

}  // namespace keplux
