// Reads the layout of a ZIP archive from its raw bytes, as readers other than minizip see it,
// so that a bundle check can refuse archives those readers would unpack differently. Both the
// publisher's check and the gateway's use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace keplux {

// Little-endian field of `bytes` bytes at `p`.
uint64_t le_field(const unsigned char* p, int bytes);

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_exactly_at(int fd, uint64_t offset, unsigned char* into, size_t size);

// Where the central directory starts and how long it says it is (from the ZIP64 end record when
// its locator is present, as minizip reads it), and where the record after it actually starts.
struct DirectoryExtent {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t end = 0;
};

// Nothing when the end record isn't where an archive with a `comment_size`-byte comment has it.
std::optional<DirectoryExtent> directory_extent(int fd, uint64_t file_size, uint64_t comment_size);

// The fixed part of a central directory record, before its name, extra field and comment.
inline constexpr uint64_t kDirectoryRecordBytes = 46;

// Whether Info-ZIP's Unicode Path field (0x7075) in `extra` names the entry anything but `name`:
// unzip and 7-Zip unpack the entry under that name instead. A field cut short counts as one.
bool renamed_by_extra_field(std::string_view extra, std::string_view name);

// An entry's sizes as a header gives them: each a 32-bit field, or the ZIP64 field in the
// header's extra field where that holds 0xFFFFFFFF.
struct LocalSizes {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
};

// `declared` with every size that holds 0xFFFFFFFF taken from the ZIP64 field of `extra`
// instead. Nothing when that field is missing or short.
std::optional<LocalSizes> zip64_sizes(LocalSizes declared, std::string_view extra);

// The sizes an entry's own header gives, from its 30-byte fixed part and its extra field.
std::optional<LocalSizes> local_sizes(const unsigned char* fixed, std::string_view extra);

// Where an entry lies in the archive: its own header, the end of its data, and whether a data
// descriptor follows the data (flag bit 3).
struct EntrySpan {
  uint64_t header = 0;
  uint64_t data_end = 0;
  bool descriptor = false;
};

// Whether the entries follow one another from the archive's first byte to `directory_at`, with
// nothing between them but data descriptors.
bool entries_are_contiguous(std::vector<EntrySpan> spans, uint64_t directory_at);

}  // namespace keplux
