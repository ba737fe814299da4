// Saved apps for in-process tests: a private home the code under test finds through the
// environment, and app records and creation replies as a loopback gateway would have made them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/app_store.h"
#include "store/storage_paths.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace keplux::test {

// A management key shaped like the real ones; tests look for it in everything shown.
inline const std::string kTestKey =
    "kpx01.abcdefghij23.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// A fresh HOME with XDG directories, proxies cleared and no KEPLUX_SESSION, for one test.
class AppHome {
 public:
  AppHome();
  const StoragePaths& paths() const { return paths_; }
  // Data-directory files whose names start with `prefix`, sorted.
  std::vector<std::filesystem::path> files(std::string_view prefix) const;

 private:
  TempTree tree_;
  ScopedEnv env_;
  StoragePaths paths_;
};

// "http://127.0.0.1:PORT/".
std::string gateway_url(int port);

// A record as a loopback gateway on `port` would have made it.
StoredApp loopback_app(int port, std::string app_id = "abcdefghij23");

// The creation reply of a loopback gateway, handing out `key`.
nlohmann::json loopback_creation_reply(std::string app_id = "abcdefghij23",
                                       std::string key = kTestKey);

// True when any of the raw requests carried an Authorization header.
bool any_authorization(const std::vector<std::string>& requests);

// The body of a raw HTTP request.
std::string request_body(const std::string& request);

}  // namespace keplux::test
