// Builds ZIP archives byte by byte for tests, including ones no honest tool would write: any
// name, mode, flag, method, declared size or checksum can be set per entry.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace keplux::test {

struct ZipEntry {
  std::string name;
  std::string content;                    // uncompressed
  std::uint16_t method = 8;               // 0 stored, 8 deflated, anything else as given
  std::uint32_t unix_mode = 0100644;      // 0: made by MS-DOS, no Unix mode bits
  std::uint16_t flags = 0;                // bit 0: encrypted
  std::optional<std::uint32_t> declared_size{};  // defaults to content.size()
  std::optional<std::uint32_t> crc{};            // defaults to the content's CRC-32
  std::optional<std::string> raw_data{};         // the entry's data as stored, instead of content
  std::string extra{};                           // extra fields, in both headers
};

// The whole archive: local headers and data, central directory, end record.
std::string build_zip(const std::vector<ZipEntry>& entries);

// A Deflate stream of `mebibytes` MiB of zero bytes, built without compressing them all: after
// the first MiB every further MiB compresses to the same bytes.
std::string deflated_zeros(size_t mebibytes);

// Raw Deflate (no zlib header) of `content` at level 6.
std::string raw_deflate(const std::string& content);

// The archive (built without a comment) with a field of its end record overwritten: `bytes`
// little-endian bytes of `value` at offset `at` within the record.
std::string with_end_field(std::string zip, size_t at, std::uint32_t value, size_t bytes);

// The archive (built without a comment) with ZIP64 end records placed before its end record,
// which then either keeps its classic values (some writers always add the ZIP64 records) or
// defers to the ZIP64 ones. `entries` overrides the ZIP64 entry count.
std::string with_zip64_end(const std::string& zip, bool keep_classic,
                           std::optional<std::uint64_t> entries = {});

// An archive of `first` and a stored b.txt, with an entry the directory doesn't list spliced in
// between them (followed by `padding` zero bytes): a reader that streams the archive (Java's
// ZipInputStream, say) unpacks it. That entry is a .env holding a deflated private key line, so
// nothing in the archive's bytes shows the key either.
std::string with_unlisted_entry(const ZipEntry& first, size_t padding);

// A stored entry as Info-ZIP's zip -fz writes it: its own header defers both sizes to a ZIP64
// field, its directory record the original size alone (see defer_sizes).
ZipEntry zip64_entry(const std::string& name, const std::string& content);

// The archive with the sizes of its `n`th entry (counted from 0, made by zip64_entry) marked
// as deferred in both its headers.
std::string defer_sizes(std::string zip, size_t n);

}  // namespace keplux::test
