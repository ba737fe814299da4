#include "secrets/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "secrets/credential.h"
#include "secrets/credential_window.h"

namespace keplux {
namespace {

constexpr size_t kInflateBlock = 65536;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls `each` with every non-empty element of a comma-separated field value, trimmed.
template <typename F>
void for_each_element(std::string_view list, F each) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view element = trimmed(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

enum class Format { kGzip, kZlib, kRaw };

int window_bits(Format format) {
  switch (format) {
    case Format::kGzip:
      return 16 + MAX_WBITS;
    case Format::kZlib:
      return MAX_WBITS;
    case Format::kRaw:
      return -MAX_WBITS;
  }
  return MAX_WBITS;
}

using Inflater = std::unique_ptr<z_stream, int (*)(z_stream*)>;

// Inflates `body` block by block into the window. Nothing when the format's header doesn't fit
// the first bytes (so that another format may be tried).
std::optional<CodedBody> inflate_into(Format format, std::string_view body,
                                      CredentialWindow& window) {
  z_stream z{};
  if (inflateInit2(&z, window_bits(format)) != Z_OK) return CodedBody::kUnreadable;
  Inflater guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::vector<char> out(kInflateBlock);
  size_t total = 0;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    total += produced;
    if (produced > 0 && window.found_in({out.data(), produced})) return CodedBody::kCredential;
    if (total > kMaxInflatedBytes) return CodedBody::kTooLarge;
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after the other; clients decode them all.
      const bool member_follows = format == Format::kGzip && z.avail_in >= 2 &&
                                  z.next_in[0] == 0x1f && z.next_in[1] == 0x8b;
      if (member_follows && inflateReset(&z) == Z_OK) continue;
      return CodedBody::kClean;
    }
    if (rc == Z_DATA_ERROR && total == 0 && format == Format::kZlib) {
      return std::nullopt;  // not the zlib wrapper: some services send raw deflate
    }
    if (rc == Z_MEM_ERROR) return CodedBody::kUnreadable;
    // Cut short or corrupt: a client shows no more than decoded so far, which is checked.
    return CodedBody::kClean;
  }
}

}  // namespace

std::string readable_accept_encoding(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kReadable = {"gzip", "x-gzip", "deflate",
                                                                "identity"};
  std::string out;
  for_each_element(value, [&](std::string_view element) {
    std::string coding = lower(trimmed(element.substr(0, element.find(';'))));
    if (std::find(kReadable.begin(), kReadable.end(), coding) == kReadable.end()) return;
    if (!out.empty()) out += ", ";
    out += element;
  });
  return out.empty() ? std::string("identity") : out;
}

CodedBody check_coded_body(std::string_view codings, std::string_view body,
                           std::string_view own_key) {
  // The bytes as sent count too: a client that ignores the coding shows them as they are.
  if (contains_credential(body, own_key)) return CodedBody::kCredential;
  std::vector<std::string> applied;
  for_each_element(codings, [&](std::string_view element) {
    std::string coding = lower(element);
    if (coding != "identity") applied.push_back(std::move(coding));
  });
  if (applied.empty() || body.empty()) return CodedBody::kClean;
  if (applied.size() > 1) return CodedBody::kUnreadable;
  Format format;
  if (applied[0] == "gzip" || applied[0] == "x-gzip") {
    format = Format::kGzip;
  } else if (applied[0] == "deflate") {
    format = Format::kZlib;
  } else {
    return CodedBody::kUnreadable;
  }
  CredentialWindow window(own_key);
  if (auto checked = inflate_into(format, body, window)) return *checked;
  CredentialWindow raw_window(own_key);
  return inflate_into(Format::kRaw, body, raw_window).value_or(CodedBody::kUnreadable);
}

}  // namespace keplux
