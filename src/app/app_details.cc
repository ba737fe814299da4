/*
 * Sends one authorised GET to a saved app's control URL and turns the JSON reply into an
 * AppSummary. The record is checked and the bearer header is built before any client exists, so a
 * refused record never opens a connection. A client passed in by the caller is used as it is;
 * otherwise one with a 10-second time-out is built and kept alive for the call. The variant
 * decides which statuses the head callback accepts and which three failure messages are used, so
 * the status is judged before the body is parsed.
 */
#include "app_details.h"

#include <chrono>
#include <string>

#include "app_trust.h"
#include "gateway_call.h"

namespace keplux {
namespace {

struct Wording {
  std::string_view status_prefix;
  std::string_view status_suffix;
  std::string_view invalid_json;
};

// kInspect breaks out of the switch to the final return, which holds its wording.
Wording wording(DetailsVariant variant) {
  switch (variant) {
    case DetailsVariant::kInfo:
      return {"App info returned HTTP ", "; the saved record was not changed",
              "The app response wasn't valid JSON"};
    case DetailsVariant::kLive:
      return {"Live details returned HTTP ", "", "Live app details were not valid JSON"};
    case DetailsVariant::kInspect:
      break;
  }
  return {"Couldn't inspect the selected app (HTTP ", "); no replacement was created",
          "Invalid app info JSON"};
}

// Inspect needs exactly 200, so a 204 is refused; info and live take any 2xx, such as 203.
bool accepted(DetailsVariant variant, int status) {
  if (variant == DetailsVariant::kInspect) return status == 200;
  return status >= 200 && status <= 299;
}

}  // namespace

Result<AppSummary> fetch_app_details(const StoredApp& app, DetailsVariant variant,
                                     const Client* client, const std::atomic<bool>* cancel) {
  if (auto checked = check_saved_app(app); !checked) return fail(checked.error());
  auto authorization = bearer_authorization(app);
  if (!authorization) return fail(authorization.error());

  // `own` holds a built client until the function returns; `client` then points into it.
  std::optional<Client> own;
  if (client == nullptr) {
    auto built = build_client(std::chrono::seconds(10));
    if (!built) return fail(built.error());
    own.emplace(std::move(*built));
    client = &*own;
  }

  const Wording words = wording(variant);
  Request request;
  request.url = app.control;
  request.cancel = cancel;
  request.headers.push_back(std::move(*authorization));
  // A message returned from the head callback becomes the call's error; nullopt lets the body be
  // read.
  auto reply = gateway_call(*client, request, [&](const ResponseHead& head) {
    std::optional<std::string> refused;
    if (!accepted(variant, head.status)) {
      refused = std::string(words.status_prefix) + std::to_string(head.status) +
                std::string(words.status_suffix);
    }
    return refused;
  });
  if (!reply) return fail(reply.error());

  auto document = parse_json_body(reply->body);
  if (!document) return fail(std::string(words.invalid_json));
  return app_summary(*document, app);
}

}  // namespace keplux
