/*
 * Changes the test process's own environment and undoes the changes. Each name is saved once,
 * before its first change, either with its value or as absent, and the destructor puts every saved
 * name back.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace keplux::test {

void ScopedEnv::remember(const std::string& name) {
  for (const auto& [saved, value] : saved_) {
    if (saved == name) return;  // the first value seen is the one to restore
  }
  const char* value = std::getenv(name.c_str());
  // A null getenv result is saved as nullopt, so a variable that didn't exist is removed again
  // rather than set to an empty value.
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::clear_proxies() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    unset(name);
  }
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace keplux::test
