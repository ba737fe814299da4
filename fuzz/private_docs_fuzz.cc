// Checks: every private document reader agrees on the same bytes, and whatever one accepts survives being written out in the private layout and read back unchanged (apps, labels, routes, checkpoints).
//
// The input is written once to the data folder and moved through the names the program reads:
// apps.json, labels.json, origin-routes.json and an upload checkpoint.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_storage.h"
#include "fuzz_support.h"
#include "origin/routes.h"
#include "platform/json_text.h"
#include "store/app_store.h"
#include "store/labels.h"
#include "store/private_json.h"
#include "store/recovery.h"
#include "store/settings.h"
#include "store/storage_paths.h"

namespace {

// The same identifier names the file the input is moved to below and is passed to every checkpoint
// call, so those calls read and write the fuzz input itself.
constexpr std::string_view kCheckpoint =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The file is created or truncated with owner-only mode 0600; a failed open or a short write
// aborts as a finding and is never retried.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KX_REQUIRE(fd >= 0);
  KX_REQUIRE(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Updating `at` keeps one path following the single file through every rename, so the last move
// and the final remove reach it; rename throws if it fails.
void move_to(std::filesystem::path& at, const std::filesystem::path& to) {
  std::filesystem::rename(at, to);
  at = to;
}

// The private layout reads back as the same document, and is a fixed point of writing.
template <typename Json>
std::optional<nlohmann::json> written_and_read(const Json& document) {
  // Whatever the type of the document, its private text must exist and end with a line feed.
  auto text = keplux::private_json_text(document);
  KX_REQUIRE(text.has_value());
  KX_REQUIRE(text->ends_with('\n'));
  auto back = keplux::parse_json_text(*text);
  KX_REQUIRE(back.has_value());
  auto again = keplux::private_json_text(*back);
  // The equality and byte-for-byte fixed-point checks hold only when the input is already a
  // nlohmann::json; for other encoded types, only a successful reparse is required.
  if constexpr (std::is_same_v<Json, nlohmann::json>) {
    KX_REQUIRE(*back == document);
    KX_REQUIRE(again && *again == *text);
  }
  return back;
}

void check_store(const std::optional<nlohmann::json>& document) {
  // The store must load exactly when the same bytes decode to a version 1 database; valid JSON
  // that decodes as version 2 must be refused.
  auto store = keplux::load_store(keplux::fuzz::storage());
  auto decoded_now = document ? keplux::decode_database(*document) : std::nullopt;
  KX_REQUIRE(store.has_value() == (decoded_now && decoded_now->version == 1));
  if (!store) return;
  auto back = written_and_read(keplux::encode_database(*store));
  auto decoded = keplux::decode_database(*back);
  KX_REQUIRE(decoded && decoded->version == store->version && decoded->apps == store->apps);
  for (const auto& [key, app] : store->apps) {
    // Each app must also survive encoding and decoding on its own, outside the database.
    auto one = keplux::decode_stored_app(nlohmann::json(keplux::encode_stored_app(app)));
    KX_REQUIRE(one && *one == app);
  }
}

void check_labels(const std::optional<nlohmann::json>& document) {
  auto labels = keplux::load_labels(keplux::fuzz::storage());
  auto decoded_now = document ? keplux::decode_labels(*document) : std::nullopt;
  // One unacceptable label in any app makes the whole file unacceptable, so the loader must refuse
  // it.
  bool safe = decoded_now && decoded_now->version == 1;
  if (safe) {
    for (const auto& [key, label] : decoded_now->apps) safe = safe && keplux::label_acceptable(label);
  }
  KX_REQUIRE(labels.has_value() == safe);
  if (!labels) return;
  auto back = written_and_read(keplux::encode_labels(*labels));
  auto decoded = keplux::decode_labels(*back);
  KX_REQUIRE(decoded && decoded->version == labels->version && decoded->apps == labels->apps);
}

void check_routes() {
  auto settings = keplux::load_settings(keplux::fuzz::storage(), keplux::kRoutesDocument);
  if (!settings) return;
  written_and_read(*settings);
  // Lists that fail validation are skipped; only the ones that are accepted must meet the limits
  // and round-trip.
  for (const auto& [key, list] : (*settings)["apps"].items()) {
    auto routes = keplux::validate_routes(list);
    if (!routes) continue;
    KX_REQUIRE(routes->size() <= keplux::kMaxRoutesPerApp);
    for (const auto& route : *routes) {
      KX_REQUIRE(keplux::is_valid_rule_id(route.id));
      auto prefix = keplux::normalize_prefix(route.prefix);
      // Accepted prefixes are already in normal form, so normalising them again changes nothing.
      KX_REQUIRE(prefix && *prefix == route.prefix);
      KX_REQUIRE(!keplux::is_reserved_path(route.prefix));
    }
    auto again = keplux::validate_routes(keplux::routes_json(*routes));
    KX_REQUIRE(again && *again == *routes);
  }
}

void check_checkpoint(const std::optional<nlohmann::json>& document) {
  auto read = keplux::read_checkpoint(keplux::fuzz::storage(), kCheckpoint);
  KX_REQUIRE(read.has_value() == document.has_value());
  if (!read) return;
  KX_REQUIRE(**read == *document);
  // The checkpoint is written back, must read back the same, and is then removed.
  KX_REQUIRE(keplux::write_checkpoint(keplux::fuzz::storage(), kCheckpoint, **read).has_value());
  auto again = keplux::read_checkpoint(keplux::fuzz::storage(), kCheckpoint);
  KX_REQUIRE(again && *again && **again == **read);
  KX_REQUIRE(keplux::remove_checkpoint(keplux::fuzz::storage(), kCheckpoint).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& dir = keplux::fuzz::storage().data_dir;
  std::filesystem::path at = dir / "apps.json";
  write_file(at, bytes);

  // A successful read of the file just written must yield a document, and it succeeds exactly when
  // the JSON parser accepts the bytes.
  auto read = keplux::read_private_json(keplux::fuzz::storage().data, "apps.json");
  KX_REQUIRE(read.has_value() == keplux::parse_json_text(bytes).has_value());
  std::optional<nlohmann::json> document;
  if (read) {
    KX_REQUIRE(read->has_value());
    document = **read;
    written_and_read(*document);
  }

  // Each check runs while the file bears the name its reader opens, so this order must follow the
  // renames.
  check_store(document);
  move_to(at, dir / "labels.json");
  check_labels(document);
  move_to(at, dir / "origin-routes.json");
  check_routes();
  move_to(at, dir / ("publish-upload-" + std::string(kCheckpoint) + ".json"));
  check_checkpoint(document);
  // Removing the file leaves the data folder empty for the next input.
  std::filesystem::remove(at);
  return 0;
}
