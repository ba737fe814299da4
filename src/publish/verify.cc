#include "publish/verify.h"

#include "app/app_trust.h"
#include "platform/base_url.h"
#include "platform/sha256.h"
#include "publish/folder_pack.h"
#include "store/private_file.h"

namespace keplux {

namespace {

constexpr std::string_view kDevHostMarker = "/_keplux-dev/host/";

}  // namespace

Result<std::string> verification_address(const StoredApp& app, const AppSummary& summary) {
  if (summary.canonical_url.empty()) return fail("Missing app URL");
  std::string address;
  if (app.control.find(kDevHostMarker) != std::string::npos &&
      app.control.ends_with(kControlPath)) {
    // A local development gateway serves the app's public pages under its host prefix.
    address = app.control.substr(0, app.control.size() - kControlPath.size());
  } else {
    auto canonical = parse_base_url(summary.canonical_url);
    if (!canonical) return fail(canonical.error());
    address = canonical->text;
  }
  auto nonce = private_identifier();
  if (!nonce) return fail(nonce.error());
  return address + "?" + std::string(kVerifyQueryName) + "=" + *nonce;
}

Result<void> verify_publication(const Client& client, const StoredApp& app,
                                const AppSummary& summary, std::string_view index_sha256) {
  auto address = verification_address(app, summary);
  if (!address) return fail(address.error());

  Request request;
  request.url = std::move(*address);  // no Authorization: this is what any visitor sees
  Sha256 sha;
  std::uint64_t received = 0;
  bool status_ok = false;
  ResponseSink sink;
  sink.on_head = [&](const ResponseHead& head) { return status_ok = head.status == 200; };
  sink.on_body = [&](std::string_view bytes) {
    received += bytes.size();
    if (received > kMaxPublicationBytes) return false;
    sha.update(bytes);
    return true;
  };
  auto ended = client.exchange(request, sink);
  if (!ended) {
    if (!ended.error().head_received) {
      return fail("Published, but couldn't verify the public link; the app was kept");
    }
    if (!status_ok) return fail("Published, but the public link didn't return HTTP 200; the app was kept");
    return fail("Published, but the public verification response was incomplete");
  }
  if (!ended->head_received) return fail("Published, but couldn't verify the public link; the app was kept");
  if (!status_ok) return fail("Published, but the public link didn't return HTTP 200; the app was kept");
  if (received > kMaxPublicationBytes || sha.hex() != index_sha256) {
    return fail("Published, but the public index didn't match this bundle yet; the app was kept");
  }
  return {};
}

}  // namespace keplux
