// Proving a publication: the public link, fetched without any key, must serve exactly the
// bundle's index.html.
#pragma once

#include <string_view>

#include "app/app_summary.h"
#include "http/client.h"
#include "platform/result.h"
#include "store/app_store.h"

namespace keplux {

inline constexpr std::string_view kVerifyQueryName = "keplux_verify";

// The address the public index is fetched from, with a fresh `keplux_verify` value so that no
// cache between us and the platform can answer with an older copy.
Result<std::string> verification_address(const StoredApp& app, const AppSummary& summary);

Result<void> verify_publication(const Client& client, const StoredApp& app,
                                const AppSummary& summary, std::string_view index_sha256);

}  // namespace keplux
