// Where a saved app's management key may be sent: the trust rule that ties an app's addresses
// to the gateway it came from, the check run on a saved record before its key leaves the
// machine, and the Authorization header that carries the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "platform/base_url.h"
#include "platform/result.h"
#include "platform/url.h"
#include "store/app_store.h"

namespace keplux {

// The domain under which the platform gives production apps their host names.
inline constexpr std::string_view kAppHostSuffix = ".keplux.app";

// Joined to an app's canonical origin to form its control URL.
inline constexpr std::string_view kControlPath = "api/app11";

// A gateway on this machine: its host is "[::1]", "127.0.0.1" or "localhost".
bool is_loopback_host(const Url& url);

// `host` ends with the app-host suffix and has something before it.
bool is_app_host(std::string_view host);

// The path a loopback gateway serves an app's development host under: "/_keplux-dev/host/HOST/".
std::string dev_host_prefix(std::string_view app_host);

// True when `candidate` may hold an app of `gateway`: the same origin, or, through the default
// gateway only, an https origin without a port one label under the app-host domain.
bool trusted_app_origin(const BaseUrl& gateway, const Url& candidate);

// Runs before every request that carries the record's key and on every record a command shows:
// the ID and key shapes, both origins, and that the control URL is the one the trust rule
// expects (on the canonical origin, or the development path of a loopback gateway).
Result<void> check_saved_app(const StoredApp& app);

// check_saved_app for many records in a row (a listing): the gateway base URL that most records
// share is parsed once instead of once per record. Same verdicts, same messages.
class SavedAppChecker {
 public:
  Result<void> check(const StoredApp& app);

 private:
  std::string base_text_;
  std::optional<Result<BaseUrl>> base_;  // parse_base_url(base_text_), once it has been needed
};

// `Authorization: Bearer KEY`. The value is the key itself: it goes into a request and nowhere
// else (never a message, a log or a file).
Result<Header> bearer_authorization(const StoredApp& app);

}  // namespace keplux
