#include "app_view.h"

#include "http_reply.h"
#include "keys.h"
#include "lifetime.h"

namespace keplux::devgw {

std::string canonical_url(const std::string& app_id) {
  std::string url = "https://";
  url += app_host(app_id);
  url += '/';
  return url;
}

std::string local_dev_path(const std::string& app_id) {
  std::string path = "/_keplux-dev/host/";
  path += app_host(app_id);
  path += '/';
  return path;
}

bool app_active(const Context& ctx, const AppRecord& app) {
  return !app.expires_at || *app.expires_at > ctx.now();
}

std::string app_state(const Context& ctx, const AppRecord& app) {
  return app_active(ctx, app) ? "active" : "expired";
}

nlohmann::json app_json(const Context& ctx, const AppRecord& app) {
  nlohmann::json publication = nullptr;
  if (app.selector) {
    publication = {{"bytes", app.site_bytes},
                   {"files", app.site_files},
                   {"publishedAt", format_rfc3339(app.published_at.value_or(0))},
                   {"selector", *app.selector}};
  }
  return {{"appHost", app_host(app.app_id)},
          {"appId", app.app_id},
          {"canonicalUrl", canonical_url(app.app_id)},
          {"control", canonical_url(app.app_id) + "api/app11"},
          {"createdAt", format_rfc3339(app.created_at)},
          {"expiresAt", app.expires_at ? nlohmann::json(format_rfc3339(*app.expires_at))
                                       : nlohmann::json(nullptr)},
          {"localDevUrl", local_dev_path(app.app_id)},
          {"publication", publication},
          {"revision", app.revision},
          {"schema", kAppSchema},
          {"state", app_state(ctx, app)}};
}

bool authorize(Call& call, const AppRecord& app) {
  std::optional<std::string> key = bearer_token(call.req);
  if (key && key_matches(*key, app.key_digest)) return true;
  call.res.set_header("WWW-Authenticate", "Bearer");
  reply_error(call.res, 401, "unauthorized",
              key ? "That management key doesn't belong to this app"
                  : "Send the app's management key as Authorization: Bearer KEY");
  return false;
}

void reply_not_active(Call& call) {
  reply_error(call.res, 409, "app_not_active",
              "This app has expired; renew its lifetime before using it");
}

}  // namespace keplux::devgw
