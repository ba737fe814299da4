// Checks: the label text rule accepts exactly valid UTF-8 free of controls, DEL, zero-width and bidirectional formatting characters (tabs and line feeds in notes only), and setting a label either stores the trimmed text, credential-free and readable again, or changes nothing on disk.
//
// The input is "field NUL text NUL text...": each text is set in turn as the field ("name" when
// the field part is empty or "name", "notes" for "notes", anything else as given) of one app.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_storage.h"
#include "fuzz_support.h"
#include "secrets/credential.h"
#include "store/labels.h"
#include "store/storage_paths.h"

namespace {

const keplux::StoredApp kApp{"abcdefghij23", "https://gateway.keplux.dev/",
                             "https://abcdefghij23.keplux.app/",
                             "https://abcdefghij23.keplux.app/api/app11",
                             "kpx01.abcdefghij23.0123456789012345678901234567890123456789abc"};

// Strict UTF-8 decoding written out plainly: no overlong forms, surrogates or values past
// U+10FFFF. Nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t c = b;
    if (b >= 0x80) {
      if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F;
      } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F;
      } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07;
      } else {
        return std::nullopt;
      }
    }
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cont & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

bool reference_allowed(std::string_view text, bool is_notes) {
  auto decoded = decode_utf8(text);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    if (is_notes && (c == '\t' || c == '\n')) continue;
    bool forbidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
                     (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
    if (forbidden) return false;
  }
  return true;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(absent)";
  char block[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, block, sizeof block)) > 0) bytes.append(block, n);
  ::close(fd);
  return bytes;
}

void check_set(std::string_view field, std::string_view text) {
  const std::filesystem::path file = keplux::fuzz::storage().data_dir / "labels.json";
  std::string before = file_bytes(file);
  auto old = keplux::label_for(keplux::fuzz::storage(), kApp);
  KX_REQUIRE(old.has_value());
  auto set = keplux::set_label(keplux::fuzz::storage(), kApp, field, text);
  if (!set) {
    KX_REQUIRE(file_bytes(file) == before);
    return;
  }
  KX_REQUIRE(field == "name" || field == "notes");
  auto now = keplux::label_for(keplux::fuzz::storage(), kApp);
  KX_REQUIRE(now.has_value() && keplux::label_acceptable(*now));
  const std::optional<std::string>& value = field == "name" ? now->name : now->notes;
  const std::optional<std::string>& other = field == "name" ? now->notes : now->name;
  KX_REQUIRE(other == (field == "name" ? old->notes : old->name));
  if (value) {
    KX_REQUIRE(!value->empty() && text.find(*value) != std::string_view::npos);
    KX_REQUIRE(!keplux::contains_credential(*value, kApp.management_key));
    KX_REQUIRE(reference_allowed(*value, field == "notes"));
    // Trimmed: neither end is white space.
    for (char c : {value->front(), value->back()}) KX_REQUIRE(c != ' ' && c != '\t' && c != '\n');
  }
  KX_REQUIRE(keplux::load_labels(keplux::fuzz::storage()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = keplux::fuzz::nul_parts(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view field = parts[0].empty() ? std::string_view("name") : parts[0];
  for (std::size_t i = parts.size() > 1 ? 1 : 0; i < parts.size(); ++i) {
    KX_REQUIRE(keplux::label_text_allowed(parts[i], false) == reference_allowed(parts[i], false));
    KX_REQUIRE(keplux::label_text_allowed(parts[i], true) == reference_allowed(parts[i], true));
  }
  std::filesystem::remove(keplux::fuzz::storage().data_dir / "labels.json");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    check_set(field, parts[i]);
    field = field == "name" ? "notes" : field == "notes" ? "name" : field;
  }
  return 0;
}
