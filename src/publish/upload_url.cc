/*
 * Accepts an upload URL only when it has no credentials, query, fragment or opaque path and its
 * path is this session's chunk or completion path. On the control origin either the hosting form
 * or the resource form passes; on the gateway origin only the resource form does. For control path
 * /api/app11 and ID X, the hosting chunk form is /api/app11/hosting/uploads/X.
 */
#include "publish/upload_url.h"

#include <string>

#include "platform/base_url.h"

namespace keplux {

namespace {

// The tests show an uppercase scheme and host and an explicit :443 still match.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

Result<Url> check_upload_url(std::string_view text, const StoredApp& app,
                             std::string_view upload_id, UploadUrlKind kind) {
  auto url = parse_url(text);
  if (!url) return fail("Invalid upload session URL");
  auto control = parse_url(app.control);
  if (!control) return fail("Invalid app control URL");
  auto gateway = parse_base_url(app.base_url);
  if (!gateway) return fail(gateway.error());

  const std::string suffix = kind == UploadUrlKind::kCompletion ? "/complete" : "";
  const std::string id(upload_id);
  const std::string hosting_form = control->pathname() + "/hosting/uploads/" + id + suffix;
  const std::string resource_form =
      "/api/apps/" + app.app_id + "/resources/drovane10/uploads/" + id + suffix;
  const std::string path = url->pathname();

  // A query or fragment, even an empty one ("?" alone), is something we did not ask for.
  bool clean = !url->has_credentials() && !url->query && !url->fragment && !url->opaque_path;
  bool on_control = same_origin(*url, *control) && (path == hosting_form || path == resource_form);
  bool on_gateway = same_origin(*url, gateway->url) && path == resource_form;
  if (!clean || !(on_control || on_gateway)) {
    return fail("Refusing to send the app key to an unexpected upload URL");
  }
  return *url;
}

}  // namespace keplux
