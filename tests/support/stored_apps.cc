/*
 * Helpers for in-process tests of the stored-app code. AppHome points the test process's HOME and
 * its XDG data and state directories at a temporary tree, then reads the storage paths. The free
 * functions build gateway URLs, stored apps, creation replies and request checks for a scripted
 * loopback gateway.
 */
#include "support/stored_apps.h"

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "store/session_context.h"
#include "support/files.h"

namespace keplux::test {

AppHome::AppHome() {
  // Tests name their sessions; a terminal the test runner happens to have must not count.
  static const bool no_terminal = install_inherited_context(std::nullopt).has_value();
  (void)no_terminal;
  env_.clear_proxies()
      .set("HOME", (tree_.root() / "home").string())
      .set("XDG_DATA_HOME", (tree_.root() / "data").string())
      .set("XDG_STATE_HOME", (tree_.root() / "state").string())
      .unset("KEPLUX_SESSION");
  // Called only after the variables are set. On an error the failure is recorded without stopping
  // the test, and paths_ keeps its default value.
  auto prepared = storage_paths();
  if (!prepared) ADD_FAILURE() << prepared.error();
  else paths_ = *prepared;
}

std::vector<std::filesystem::path> AppHome::files(std::string_view prefix) const {
  return files_starting_with(paths_.data_dir, prefix);
}

std::string gateway_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

StoredApp loopback_app(int port, std::string app_id) {
  return StoredApp{app_id, gateway_url(port), "https://" + app_id + ".keplux.app/",
                   gateway_url(port) + "_keplux-dev/host/" + app_id + ".keplux.app/api/app11",
                   kTestKey};
}

nlohmann::json loopback_creation_reply(std::string app_id, std::string key) {
  std::string host = app_id + ".keplux.app";
  return {{"appId", app_id},
          {"appHost", host},
          {"canonicalUrl", "https://" + host + "/"},
          {"control", "https://" + host + "/api/app11"},
          {"expiresAt", "2030-01-02T03:04:05Z"},
          {"localDevUrl", "/_keplux-dev/host/" + host + "/"},
          {"managementKey", std::move(key)},
          {"schema", "keplux.app11.v1"},
          {"state", "active"}};
}

bool any_authorization(const std::vector<std::string>& requests) {
  for (std::string request : requests) {
    // Each request is lowered as a copy, so the header name matches in any case; the leading line
    // break keeps the request line from matching.
    std::transform(request.begin(), request.end(), request.begin(), ::tolower);
    if (request.find("\r\nauthorization:") != std::string::npos) return true;
  }
  return false;
}

std::string request_body(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  // Empty when the head has no blank line ending it, as in a request cut short.
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

}  // namespace keplux::test
