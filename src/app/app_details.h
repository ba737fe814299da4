// Reading an app's live details from its control URL with the management key: the one request
// that `app info`, the terminal UI's details view and the checks before publishing share.
#pragma once

#include <atomic>

#include "app_summary.h"
#include "http/client.h"
#include "platform/result.h"
#include "store/app_store.h"

namespace keplux {

// Who asks, which decides the accepted statuses and the wording of failures.
enum class DetailsVariant {
  kInfo,     // `app info`: any 2xx
  kLive,     // the terminal UI's details view: any 2xx
  kInspect,  // publishing and Origin before they use a selected app: exactly 200
};

// Checks the record, sends GET to its control URL with the key and builds the summary. Info and
// live build their own client with a 10-second time-out; inspect uses `client`, which it needs.
// When `cancel` turns true the request is abandoned within about a second (the terminal UI
// stops a lookup nobody waits for any more).
Result<AppSummary> fetch_app_details(const StoredApp& app, DetailsVariant variant,
                                     const Client* client = nullptr,
                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace keplux
