/*
 * Byte-level ZIP parsing for the bundle check: locating the central directory through the end and
 * ZIP64 records, reading the Unicode Path and ZIP64 extra fields, and checking that entries tile
 * the file. Every number goes through le_field and every file read through read_exactly_at; none
 * of it goes through minizip.
 */
#include "platform/zip_layout.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace keplux {

uint64_t le_field(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  // Builds from the last byte down: bytes 0x34 0x12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool read_exactly_at(int fd, uint64_t offset, unsigned char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    // pread leaves the shared file offset alone; a return of 0 is end of file, so a short file
    // fails.
    ssize_t n = ::pread(fd, into + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

std::optional<DirectoryExtent> directory_extent(int fd, uint64_t file_size, uint64_t comment_size) {
  constexpr uint64_t kEndRecord = 22;
  if (file_size < kEndRecord + comment_size) return std::nullopt;
  // The 22-byte end record is followed only by the comment: a 1000-byte file with no comment has
  // it at 978.
  const uint64_t end_at = file_size - kEndRecord - comment_size;
  unsigned char end[kEndRecord];
  if (!read_exactly_at(fd, end_at, end, sizeof end) || le_field(end, 4) != 0x06054b50 ||
      le_field(end + 20, 2) != comment_size) {
    return std::nullopt;
  }
  // Some writers add the ZIP64 records while keeping the classic values too; minizip then takes
  // the ZIP64 ones, and so must this.
  constexpr uint64_t kLocator = 20;
  unsigned char locator[kLocator];
  // The ZIP64 locator, if any, sits right before the end record; without one the classic record's
  // offset (byte 16) and size (byte 12) stand.
  if (end_at < kLocator || !read_exactly_at(fd, end_at - kLocator, locator, sizeof locator) ||
      le_field(locator, 4) != 0x07064b50) {
    return DirectoryExtent{le_field(end + 16, 4), le_field(end + 12, 4), end_at};
  }
  unsigned char end64[56];
  const uint64_t end64_at = le_field(locator + 8, 8);
  if (!read_exactly_at(fd, end64_at, end64, sizeof end64) || le_field(end64, 4) != 0x06064b50) {
    return std::nullopt;
  }
  return DirectoryExtent{le_field(end64 + 48, 8), le_field(end64 + 40, 8), end64_at};
}

bool renamed_by_extra_field(std::string_view extra, std::string_view name) {
  constexpr uint64_t kUnicodePath = 0x7075;
  constexpr size_t kHeader = 4;
  constexpr size_t kVersionAndCrc = 5;
  while (extra.size() >= kHeader) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    const uint64_t id = le_field(p, 2);
    const size_t size = size_t(le_field(p + 2, 2));
    // A field overrunning the extra area ends the scan; it counts as a rename only if it is a
    // Unicode Path field.
    if (extra.size() - kHeader < size) return id == kUnicodePath;
    // Unicode Path data is a version byte and a CRC, then the name: shorter than 5 bytes, or
    // naming anything else, is a rename.
    if (id == kUnicodePath &&
        (size < kVersionAndCrc || extra.substr(kHeader + kVersionAndCrc, size - kVersionAndCrc) != name)) {
      return true;
    }
    extra.remove_prefix(kHeader + size);
  }
  return false;
}

std::optional<LocalSizes> local_sizes(const unsigned char* fixed, std::string_view extra) {
  return zip64_sizes({le_field(fixed + 18, 4), le_field(fixed + 22, 4)}, extra);
}

std::optional<LocalSizes> zip64_sizes(LocalSizes sizes, std::string_view extra) {
  constexpr uint64_t kUnset = 0xFFFFFFFF;
  constexpr uint64_t kZip64 = 0x0001;
  if (sizes.compressed != kUnset && sizes.uncompressed != kUnset) return sizes;
  while (extra.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    const size_t size = size_t(le_field(p + 2, 2));
    if (extra.size() - 4 < size) break;
    if (le_field(p, 2) == kZip64) {
      // The original size comes first, then the compressed one, each only where deferred.
      std::string_view field = extra.substr(4, size);
      // E.g. with only the compressed size deferred, the uncompressed one is skipped and the
      // field's first 8 bytes become the compressed size.
      for (uint64_t* value : {&sizes.uncompressed, &sizes.compressed}) {
        if (*value != kUnset) continue;
        if (field.size() < 8) return std::nullopt;
        *value = le_field(reinterpret_cast<const unsigned char*>(field.data()), 8);
        field.remove_prefix(8);
      }
      return sizes;
    }
    extra.remove_prefix(4 + size);
  }
  return std::nullopt;
}

bool entries_are_contiguous(std::vector<EntrySpan> spans, uint64_t directory_at) {
  std::sort(spans.begin(), spans.end(),
            [](const EntrySpan& a, const EntrySpan& b) { return a.header < b.header; });
  uint64_t expected = 0;
  bool descriptor = false;
  auto follows = [&](uint64_t at) {
    if (at < expected) return false;
    const uint64_t gap = at - expected;
    // A descriptor holds the CRC and both sizes (4 or 8 bytes each), with or without signature.
    return descriptor ? gap == 12 || gap == 16 || gap == 20 || gap == 24 : gap == 0;
  };
  // Starting from offset 0, each header must follow the previous data directly, or 12 to 24 bytes
  // later after a descriptor: data ending at 500 with one allows 512, 516, 520 or 524.
  for (const EntrySpan& span : spans) {
    if (!follows(span.header)) return false;
    expected = span.data_end;
    descriptor = span.descriptor;
  }
  return follows(directory_at);
}

}  // namespace keplux
