/*
 * Turns a parsed creation reply into a StoredApp, and refuses it unless its addresses fit the
 * gateway the request went to. The control URL must equal the canonical URL resolved with the
 * control path. A canonical origin the gateway does not trust is accepted only from a loopback
 * gateway, whose reply must also name its development host. The stored base URL is the gateway's
 * text, and the record passes check_saved_app before it is returned.
 */
#include "creation_reply.h"

#include <string>

#include "app_trust.h"

namespace keplux {
namespace {

constexpr std::string_view kUntrustedAddress =
    "The returned app address isn't trusted for this gateway; no key was sent to it";

// The development control URL of a loopback gateway's reply, or a message.
Result<std::string> local_control_url(const nlohmann::json& reply, const BaseUrl& gateway,
                                      const BaseUrl& canonical) {
  auto app_host = required_string(reply, "appHost");
  if (!app_host) return fail(app_host.error());
  // The development prefix is derived from appHost; localDevUrl must equal it exactly.
  std::string prefix = dev_host_prefix(*app_host);

  auto local = reply.find("localDevUrl");
  bool trusted = local != reply.end() && local->is_string() &&
                 local->get_ref<const std::string&>() == prefix &&
                 canonical.url.scheme == "https" && canonical.url.host == *app_host &&
                 is_app_host(*app_host) &&
                 app_host->find_first_of("/\\?#") == std::string::npos;
  if (!trusted) return fail(std::string(kUntrustedAddress));

  // Resolving the prefix against the gateway keeps the control URL on the gateway's own scheme,
  // host and port. The 8080 loopback test shows this.
  auto control = parse_url(prefix + std::string(kControlPath), &gateway.url);
  if (!control) return fail("Invalid local control URL");
  return control->href();
}

}  // namespace

Result<std::string> required_string(const nlohmann::json& reply, std::string_view name) {
  // A reply that is not an object, or a member that is not a string, gives the same missing
  // message as an absent member.
  if (reply.is_object()) {
    auto found = reply.find(name);
    if (found != reply.end() && found->is_string()) return found->get<std::string>();
  }
  return fail("The app response is missing " + std::string(name));
}

Result<StoredApp> app_from_creation_reply(const nlohmann::json& reply, const BaseUrl& gateway) {
  auto canonical_text = required_string(reply, "canonicalUrl");
  if (!canonical_text) return fail(canonical_text.error());
  auto canonical = parse_base_url(*canonical_text);
  if (!canonical) return fail(canonical.error());

  auto control_text = required_string(reply, "control");
  if (!control_text) return fail(control_text.error());
  auto control = parse_url(*control_text);
  if (!control) return fail("Invalid app control URL");
  // The two are compared as text, so a trailing slash or another host counts as a mismatch.
  if (control->href() != canonical->resolve(kControlPath)) {
    return fail("The app control URL doesn't match its canonical origin");
  }

  std::string control_url = control->href();
  if (!trusted_app_origin(gateway, canonical->url)) {
    // An untrusted origin from a non-loopback gateway is refused outright, before any development
    // host is read.
    if (!is_loopback_host(gateway.url)) return fail(std::string(kUntrustedAddress));
    auto local = local_control_url(reply, gateway, *canonical);
    if (!local) return fail(local.error());
    control_url = std::move(*local);
  }

  auto app_id = required_string(reply, "appId");
  if (!app_id) return fail(app_id.error());
  auto key = required_string(reply, "managementKey");
  if (!key) return fail(key.error());

  // The base URL comes from the gateway, never from the reply.
  StoredApp app{*app_id, gateway.text, canonical->text, std::move(control_url), std::move(*key)};
  if (auto checked = check_saved_app(app); !checked) return fail(checked.error());
  return app;
}

}  // namespace keplux
