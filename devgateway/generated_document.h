// Documents of an exact size made up on the fly, for trying large answers: a JSON object (a long
// array of small records and a padding string) or plain log-like text, optionally with one
// credential-looking value placed in the middle. Produced piece by piece, so a 64 MiB answer is
// never held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keplux::devgw {

enum class DocumentKind { kJson, kText };

enum class PlantedCredential {
  kNone,
  kSecretMember,  // JSON: a "password" member four objects deep; text: "password=..."
  kKeyValue,      // a value shaped like a management key
};

struct DocumentShape {
  DocumentKind kind = DocumentKind::kJson;
  PlantedCredential credential = PlantedCredential::kNone;
  std::uint64_t bytes = 0;
};

// The largest document asked for: one byte over the command line's 64 MiB response limit.
inline constexpr std::uint64_t kMaxGeneratedBytes = (std::uint64_t{64} << 20) + 1;

// The smallest size that holds the document's frame (and the planted value, when asked for).
std::uint64_t minimum_document_bytes(const DocumentShape& shape);

class GeneratedDocument {
 public:
  // REQUIRES: minimum_document_bytes(shape) <= shape.bytes <= kMaxGeneratedBytes.
  explicit GeneratedDocument(const DocumentShape& shape);

  // Appends the next bytes, at most `max`; nothing once the whole document was produced.
  void read(std::string& out, std::size_t max);
  bool done() const { return produced_ == shape_.bytes; }

 private:
  void next_piece();

  DocumentShape shape_;
  std::uint64_t records_ = 0;       // JSON records, or text lines, in the document
  std::uint64_t planted_at_ = 0;    // the record or line that carries the credential
  std::uint64_t padding_ = 0;       // JSON padding characters
  std::uint64_t produced_ = 0;
  std::uint64_t next_record_ = 0;
  int stage_ = 0;
  std::string piece_;
  std::size_t piece_offset_ = 0;
};

}  // namespace keplux::devgw
