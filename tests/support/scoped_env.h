// Sets or clears environment variables of the test process for one scope and restores them
// afterwards. For in-process tests of code that reads the environment (proxy variables, XDG
// directories); end-to-end tests pass a whole environment to run_program instead.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keplux::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Clears HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY and their lower-case forms, so that a
  // proxy configured around the test run can't reroute requests to local test servers.
  ScopedEnv& clear_proxies();

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace keplux::test
