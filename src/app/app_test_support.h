// Shared pieces of the app unit tests: a private temporary home the code under test finds
// through the environment, saved-app records and replies for a gateway on a scripted port, and
// small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/app_store.h"
#include "store/session_context.h"
#include "store/storage_paths.h"
#include "support/scoped_env.h"

namespace keplux::test {

inline const std::string kTestKey =
    "kpx01.abcdefghij23.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// A fresh HOME with XDG directories, proxies cleared and no KEPLUX_SESSION, for one test.
class AppHome {
 public:
  AppHome() {
    // Tests name their sessions; a terminal the test runner happens to have must not count.
    static const bool no_terminal = install_inherited_context(std::nullopt).has_value();
    (void)no_terminal;
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    env_.clear_proxies()
        .set("HOME", (root_ / "home").string())
        .set("XDG_DATA_HOME", (root_ / "data").string())
        .set("XDG_STATE_HOME", (root_ / "state").string())
        .unset("KEPLUX_SESSION");
    auto prepared = storage_paths();
    if (!prepared) ADD_FAILURE() << prepared.error();
    paths_ = *prepared;
  }
  ~AppHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  const StoragePaths& paths() const { return paths_; }

  // Data-directory files whose names start with `prefix`, sorted.
  std::vector<std::filesystem::path> files(std::string_view prefix) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.data_dir)) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
  StoragePaths paths_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string gateway_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// A record as a loopback gateway on `port` would have made it.
inline StoredApp loopback_app(int port, std::string app_id = "abcdefghij23") {
  return StoredApp{app_id, gateway_url(port), "https://" + app_id + ".keplux.app/",
                   gateway_url(port) + "_keplux-dev/host/" + app_id + ".keplux.app/api/app11",
                   kTestKey};
}

// The creation reply of a loopback gateway.
inline nlohmann::json loopback_creation_reply(std::string app_id = "abcdefghij23") {
  std::string host = app_id + ".keplux.app";
  return {{"appId", app_id},
          {"appHost", host},
          {"canonicalUrl", "https://" + host + "/"},
          {"control", "https://" + host + "/api/app11"},
          {"expiresAt", "2030-01-02T03:04:05Z"},
          {"localDevUrl", "/_keplux-dev/host/" + host + "/"},
          {"managementKey", kTestKey},
          {"schema", "keplux.app11.v1"},
          {"state", "active"}};
}

// True when any of the requests carried an Authorization header.
inline bool any_authorization(const std::vector<std::string>& requests) {
  for (std::string request : requests) {
    std::transform(request.begin(), request.end(), request.begin(), ::tolower);
    if (request.find("\r\nauthorization:") != std::string::npos) return true;
  }
  return false;
}

// The body of a raw HTTP request.
inline std::string request_body(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

}  // namespace keplux::test
