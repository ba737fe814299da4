#include "support/output_secrets.h"

#include <cctype>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "secrets/credential.h"
#include "secrets/redaction.h"
#include "support/files.h"

namespace keplux::test {
namespace {

// Whether `text` at `at` holds a whole key as the platform (and the development gateway) issue
// them: the prefix, twelve base32 letters, a dot and 43 base64url characters.
bool key_at(std::string_view text, std::size_t at) {
  if (text.size() - at < kManagementKeyLength) return false;
  std::string_view key = text.substr(at, kManagementKeyLength);
  const std::size_t id = kManagementKeyPrefix.size();
  for (std::size_t i = id; i < id + 12; ++i) {
    const char c = key[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  if (key[id + 12] != '.') return false;
  for (std::size_t i = id + 13; i < key.size(); ++i) {
    const char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Every whole key in `text`.
void collect_shaped_keys(std::string_view text, std::set<std::string>& keys) {
  for (std::size_t at = text.find(kManagementKeyPrefix); at != std::string_view::npos;
       at = text.find(kManagementKeyPrefix, at + 1)) {
    if (key_at(text, at)) keys.emplace(text.substr(at, kManagementKeyLength));
  }
}

// Shorter values under a secret name ("true", "1", "none") would turn up in ordinary output by
// chance; every real secret is longer.
constexpr std::size_t kShortestSecret = 8;

// Watched secrets and opt-outs belong to one test; a new test starts with none.
struct TestSecrets {
  const ::testing::TestInfo* test = nullptr;
  std::set<std::string> watched;
  int shown_on_purpose = 0;
};

std::mutex& secrets_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The current test's record; the caller holds secrets_mutex().
TestSecrets& current() {
  static TestSecrets secrets;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (secrets.test != test) secrets = TestSecrets{test, {}, 0};
  return secrets;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

// The private storage a program with this environment uses.
std::filesystem::path data_dir_of(const std::vector<std::string>& env) {
  std::string data = env_value(env, "XDG_DATA_HOME");
  if (!data.empty() && data.front() == '/') return std::filesystem::path(data) / "keplux";
  std::string home = env_value(env, "HOME");
  if (!home.empty()) return std::filesystem::path(home) / ".local/share/keplux";
  return {};
}

void add_secret(std::set<std::string>& secrets, std::string value) {
  if (value.size() >= kShortestSecret) secrets.insert(std::move(value));
}

// Every `managementKey` string anywhere in a document, and with `hidden` everything a shown
// copy of it must not hold: whatever sits under a secret name (every string in it, and the
// value as a whole) and every string that looks like a credential. Iterative: responses can be
// nested thousands deep.
void collect_from_document(const nlohmann::json& document, bool hidden,
                           std::set<std::string>& secrets) {
  struct Item {
    const nlohmann::json* value;
    bool under_secret_name;
  };
  std::vector<Item> pending{{&document, false}};
  while (!pending.empty()) {
    const auto [value, under_secret_name] = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      if (hidden && (under_secret_name || looks_like_credential(text))) add_secret(secrets, text);
    } else if (value->is_object()) {
      for (const auto& [name, member] : value->items()) {
        if (name == "managementKey" && member.is_string()) add_secret(secrets, member);
        const bool secret =
            hidden && (under_secret_name || (is_secret_name(name) && !member.is_null()));
        // Written out whole only when shallow: dump() recurses.
        if (secret && !member.is_string() && json_depth(member) <= 64) {
          add_secret(secrets, member.dump());
        }
        pending.push_back({&member, secret});
      }
    } else if (value->is_array()) {
      for (const auto& element : *value) pending.push_back({&element, under_secret_name});
    }
  }
}

// What `request` hid from a response it kept in a private capture
// ({"bodyBase64":…,"headers":[{"name":…,"valueBase64":…}],"status":…}).
void collect_capture(const nlohmann::json& capture, std::set<std::string>& secrets) {
  if (!capture.is_object()) return;
  if (auto it = capture.find("headers"); it != capture.end() && it->is_array()) {
    for (const auto& header : *it) {
      if (!header.is_object() || !header.contains("valueBase64") ||
          !header["valueBase64"].is_string()) {
        continue;
      }
      auto value = base64_decode(header["valueBase64"].get<std::string>());
      const std::string name = header.value("name", std::string());
      if (value && (is_secret_name(name) || looks_like_credential(*value))) {
        add_secret(secrets, *value);
      }
    }
  }
  if (auto it = capture.find("bodyBase64"); it != capture.end() && it->is_string()) {
    if (auto body = base64_decode(it->get<std::string>())) {
      collect_from_document(nlohmann::json::parse(*body, nullptr, false), true, secrets);
    }
  }
}

// Keys and hidden values kept in the private storage at `dir`.
std::set<std::string> stored_secrets(const std::filesystem::path& dir) {
  std::set<std::string> secrets;
  if (dir.empty()) return secrets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string content = read_file(entry.path());
    collect_shaped_keys(content, secrets);
    const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
    collect_from_document(document, false, secrets);
    if (entry.path().filename().string().starts_with("request-response-")) {
      collect_capture(document, secrets);
    }
  }
  return secrets;
}

}  // namespace

void watch_secret(std::string value) {
  std::lock_guard lock(secrets_mutex());
  current().watched.insert(std::move(value));
}

SecretsShownOnPurpose::SecretsShownOnPurpose(std::string_view reason) {
  std::lock_guard lock(secrets_mutex());
  EXPECT_FALSE(reason.empty()) << "say why a secret may be shown";
  ++current().shown_on_purpose;
}

SecretsShownOnPurpose::~SecretsShownOnPurpose() {
  std::lock_guard lock(secrets_mutex());
  --current().shown_on_purpose;
}

void expect_no_secret(std::string_view output, const std::vector<std::string>& env) {
  std::set<std::string> secrets = stored_secrets(data_dir_of(env));
  {
    std::lock_guard lock(secrets_mutex());
    const TestSecrets& test = current();
    if (test.shown_on_purpose > 0) return;
    secrets.insert(test.watched.begin(), test.watched.end());
  }
  for (const std::string& secret : secrets) {
    if (output.find(secret) != std::string_view::npos) {
      ADD_FAILURE() << "a secret was shown in a program's output (its first bytes: \""
                    << secret.substr(0, 6) << "\")";
    }
  }
  // Any key at all, even one nobody saved, and even cut short; and a private key's PEM block.
  if (output.find(kManagementKeyPrefix) != std::string_view::npos ||
      looks_like_credential(output)) {
    ADD_FAILURE() << "something shaped like a credential (a management key or a private key) "
                     "was shown in a program's output";
  }
}

}  // namespace keplux::test
