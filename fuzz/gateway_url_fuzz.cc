// Checks: an accepted base URL is a bare http(s) origin that reads back as itself, and an accepted upload URL is clean and on the app's or the gateway's origin under this session's path.
//
// The input is "base NUL control NUL upload-url". The first two parts make the app record the
// upload check sees (with a fixed app ID); the upload URL is checked in both of its forms.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/base_url.h"
#include "platform/url.h"
#include "publish/upload_url.h"

namespace {

constexpr std::string_view kUploadId = "0123456789abcdef0123456789abcdef";

bool same_origin(const keplux::Url& a, const keplux::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

void check_base(std::string_view text) {
  auto base = keplux::parse_base_url(text);
  if (!base) return;
  const keplux::Url& url = base->url;
  KX_REQUIRE(url.scheme == "http" || url.scheme == "https");
  KX_REQUIRE(url.host && !url.host->empty());
  KX_REQUIRE(!url.has_credentials() && !url.query && !url.fragment && !url.opaque_path);
  KX_REQUIRE(!base->text.empty() && base->text.back() == '/');
  KX_REQUIRE(base->text == url.origin() + "/");
  auto again = keplux::parse_base_url(base->text);
  KX_REQUIRE(again && again->text == base->text);
  auto api = keplux::parse_url(base->resolve("api/"));
  KX_REQUIRE(api && same_origin(*api, url) && api->pathname() == "/api/");
}

void check_upload(std::string_view text, const keplux::StoredApp& app,
                  keplux::UploadUrlKind kind) {
  auto url = keplux::check_upload_url(text, app, kUploadId, kind);
  if (!url) return;
  KX_REQUIRE(!url->has_credentials() && !url->query && !url->fragment && !url->opaque_path);
  auto control = keplux::parse_url(app.control);
  auto gateway = keplux::parse_base_url(app.base_url);
  KX_REQUIRE(control && gateway);
  KX_REQUIRE(same_origin(*url, *control) || same_origin(*url, gateway->url));
  std::string tail = "/uploads/" + std::string(kUploadId);
  if (kind == keplux::UploadUrlKind::kCompletion) tail += "/complete";
  KX_REQUIRE(ends_with(url->pathname(), tail));
  // What goes on the wire is the serialised URL; it must name the same place.
  auto sent = keplux::parse_url(url->href());
  KX_REQUIRE(sent && same_origin(*sent, *url) && sent->pathname() == url->pathname());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = keplux::fuzz::nul_parts(
      std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view base = keplux::fuzz::part(parts, 0);
  std::string_view control = keplux::fuzz::part(parts, 1);
  std::string_view upload = keplux::fuzz::part(parts, 2);

  check_base(base);
  check_base(control);
  check_base(upload);

  keplux::StoredApp app{"abcdefghij23", std::string(base), "https://abcdefghij23.keplux.app/",
                        std::string(control), "kpx01.abcdefghij23.key"};
  check_upload(upload, app, keplux::UploadUrlKind::kChunk);
  check_upload(upload, app, keplux::UploadUrlKind::kCompletion);
  return 0;
}
