#include "bundle_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "publish_rules.h"
#include "platform/zip_layout.h"

namespace keplux::devgw {
namespace {

constexpr size_t kBlock = 16384;
constexpr char kUnsupportedEntries[] =
    "The ZIP contains duplicate, linked, encrypted, or unsupported entries";
constexpr char kCredentialFound[] =
    "A publication file appears to contain a private credential; nothing was uploaded";

// Closes the archive on every path out of check_bundle.
struct ZipCloser {
  unzFile zip;
  ~ZipCloser() {
    if (zip) unzClose(zip);
  }
};

// File type bits of an entry; 0 when the entry carries none. The upper half of the attributes
// is a Unix mode whatever host the record names: unzip reads it so for VMS, Atari, BeOS and
// AtheOS entries too (restoring their links), and 7-Zip for MS-DOS entries that carry it.
uint32_t mode_type(const unz_file_info64& info) {
  return uint32_t(info.external_fa >> 16) & 0170000u;
}

// The entry's own header: where it starts and its fixed part, name and extra field, found back
// from the data start minizip reports. Nothing when it can't be read.
struct LocalHeader {
  uint64_t at = 0;
  std::string bytes;
  std::string_view name() const { return std::string_view(bytes).substr(kFixed, name_size); }
  std::string_view extra() const { return std::string_view(bytes).substr(kFixed + name_size); }
  const unsigned char* fixed() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }

  static constexpr size_t kFixed = 30;
  size_t name_size = 0;
};

std::optional<LocalHeader> local_header(unzFile zip, int fd, size_t name_size) {
  if (unzOpenCurrentFile2(zip, nullptr, nullptr, 1) != UNZ_OK) return std::nullopt;
  const int extra = unzGetLocalExtrafield(zip, nullptr, 0);
  const uint64_t data_at = unzGetCurrentFileZStreamPos64(zip);
  unzCloseCurrentFile(zip);
  if (extra < 0) return std::nullopt;
  LocalHeader header;
  header.name_size = name_size;
  header.bytes.resize(LocalHeader::kFixed + name_size + size_t(extra));
  if (data_at < header.bytes.size()) return std::nullopt;
  header.at = data_at - header.bytes.size();
  if (!read_exactly_at(fd, header.at, reinterpret_cast<unsigned char*>(header.bytes.data()),
                       header.bytes.size()) ||
      le_field(header.fixed(), 4) != 0x04034b50) {
    return std::nullopt;
  }
  return header;
}

// Readers that stream an archive from its start take each entry's name and sizes from the
// entry's own header, not from the directory; the two must agree, or the entry checked would
// not be the one unpacked (under another name, or a stored entry cut short by its header, the
// rest of its data read as further entries nobody checked). Nor may a Unicode Path field there
// rename it. Gives where the entry lies, or nothing when the header doesn't agree.
std::optional<EntrySpan> local_header_span(unzFile zip, int fd, const std::string& name,
                                           const unz_file_info64& info) {
  std::optional<LocalHeader> header = local_header(zip, fd, name.size());
  if (!header || header->name() != name || renamed_by_extra_field(header->extra(), name)) {
    return std::nullopt;
  }
  const uint64_t data_at = header->at + header->bytes.size();
  EntrySpan span{header->at, data_at + info.compressed_size,
                 (le_field(header->fixed() + 6, 2) & 8) != 0};
  // With a data descriptor the header's sizes are placeholders.
  if (span.descriptor) return span;
  std::optional<LocalSizes> sizes = local_sizes(header->fixed(), header->extra());
  if (!sizes || sizes->compressed != info.compressed_size ||
      sizes->uncompressed != info.uncompressed_size) {
    return std::nullopt;
  }
  return span;
}

// The whole archive is published, not only its entries' contents: a key in the archive comment,
// in an extra field or in bytes outside every entry would go out with it.
Result<bool> raw_bytes_hold_credential(int fd, std::vector<char>& block) {
  CredentialScanner scanner;
  for (uint64_t at = 0;;) {
    ssize_t n = ::pread(fd, block.data(), block.size(), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Couldn't inspect the bundle");
    if (n == 0) return false;
    if (scanner.feed(std::string_view(block.data(), size_t(n)))) return true;
    at += uint64_t(n);
  }
}

}  // namespace

Result<std::string> file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Couldn't fingerprint the bundle");
  Sha256 hash;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return fail("Couldn't fingerprint the bundle");
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), size_t(n)));
  }
  ::close(fd);
  return hash.hex();
}

Result<BundleFacts> check_bundle(const std::string& path) {
  Result<BundleFacts> facts = check_bundle_entries(path);
  if (!facts) return facts;
  Result<std::string> digest = file_sha256(path);
  if (!digest) return fail(digest.error());
  facts->sha256 = *digest;
  return facts;
}

Result<BundleFacts> check_bundle_entries(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Couldn't inspect the bundle");
  }
  BundleFacts facts;
  facts.size = uint64_t(st.st_size);
  if (facts.size == 0 || facts.size > kMaxBundleBytes) {
    return fail("The bundle exceeds the CLI's 512 MiB archive limit");
  }

  UniqueFd raw(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!raw) return fail("Couldn't inspect the bundle");
  ZipCloser zip{unzOpen64(path.c_str())};
  if (!zip.zip) return fail("That file isn't a supported ZIP archive");
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip.zip, &global) != UNZ_OK) {
    return fail("That file isn't a supported ZIP archive");
  }
  if (global.number_entry > kMaxBundleEntries) return fail("The archive has too many entries");

  std::set<std::string> seen;
  uint64_t content_total = 0;
  bool have_index = false;
  std::vector<char> block(kBlock);
  uint64_t directory_bytes = 0;
  std::vector<EntrySpan> spans;
  int step = unzGoToFirstFile(zip.zip);
  for (uint64_t index = 0; index < global.number_entry; ++index) {
    if (step != UNZ_OK) {
      return fail("Couldn't inspect a ZIP entry (encrypted/unsupported archives aren't accepted)");
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip.zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail("Couldn't inspect a ZIP entry (encrypted/unsupported archives aren't accepted)");
    }
    std::string name(info.size_filename, '\0');
    std::string extra(info.size_file_extra, '\0');
    if (unzGetCurrentFileInfo64(zip.zip, &info, name.data(), uLong(name.size() + 1), extra.data(),
                                uLong(extra.size()), nullptr, 0) != UNZ_OK) {
      return fail("Couldn't inspect a ZIP entry (encrypted/unsupported archives aren't accepted)");
    }
    // minizip leaves a size at 0xFFFFFFFF when the directory record defers it to a ZIP64 field
    // and the other size isn't deferred too, as Info-ZIP's zip -fz writes them.
    std::optional<LocalSizes> sizes =
        zip64_sizes({info.compressed_size, info.uncompressed_size}, extra);
    if (!sizes) return fail(kUnsupportedEntries);
    info.compressed_size = sizes->compressed;
    info.uncompressed_size = sizes->uncompressed;
    directory_bytes += kDirectoryRecordBytes + info.size_filename + info.size_file_extra +
                       info.size_file_comment;
    if (!is_valid_utf8(name)) return fail("Archive names must be UTF-8");
    std::string trimmed = name;
    while (trimmed.ends_with('/')) trimmed.pop_back();
    Result<std::string> checked = check_publish_path(trimmed);
    if (!checked) return fail(checked.error());

    uint32_t type = mode_type(info);
    bool encrypted = (info.flag & 1) != 0;
    bool method_ok = info.compression_method == 0 || info.compression_method == Z_DEFLATED;
    bool type_ok = type == 0 || type == 0100000u || type == 0040000u;
    if (!seen.insert(trimmed).second || type == 0120000u || encrypted || !method_ok || !type_ok ||
        renamed_by_extra_field(extra, name)) {
      return fail(kUnsupportedEntries);
    }
    std::optional<EntrySpan> span = local_header_span(zip.zip, raw.get(), name, info);
    if (!span) return fail(kUnsupportedEntries);
    spans.push_back(*span);

    if (!name.ends_with('/')) {
      uint64_t budget = kMaxBundleBytes - content_total;
      if (info.uncompressed_size > budget) return fail("The expanded ZIP is too large");
      if (unzOpenCurrentFile(zip.zip) != UNZ_OK) return fail("Couldn't read a publication file");
      Sha256 hash;
      CredentialScanner scanner;
      uLong crc = crc32(0, nullptr, 0);
      uint64_t read_total = 0;
      while (true) {
        int n = unzReadCurrentFile(zip.zip, block.data(), unsigned(block.size()));
        if (n < 0) {
          unzCloseCurrentFile(zip.zip);
          return fail("Couldn't read a publication file");
        }
        if (n == 0) break;
        read_total += uint64_t(n);
        if (read_total > budget) {
          unzCloseCurrentFile(zip.zip);
          return fail("The publication exceeds its safe size limit");
        }
        std::string_view bytes(block.data(), size_t(n));
        hash.update(bytes);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), uInt(n));
        if (scanner.feed(bytes)) {
          unzCloseCurrentFile(zip.zip);
          return fail(kCredentialFound);
        }
      }
      // A CRC mismatch or a short entry means the archive is damaged; serving it later would
      // hand visitors something other than what was checked here. minizip checks the CRC only
      // when its own idea of the size runs out, which a size deferred to ZIP64 can defeat.
      if (unzCloseCurrentFile(zip.zip) != UNZ_OK || read_total != info.uncompressed_size ||
          crc != info.crc) {
        return fail("Couldn't read a publication file");
      }
      content_total += read_total;
      ++facts.files;
      if (trimmed == "index.html") {
        facts.index_sha256 = hash.hex();
        have_index = true;
      }
    }
    step = unzGoToNextFile(zip.zip);
  }
  // The records checked above must be the whole directory, and it must end where the record
  // after it begins. Python's zipfile walks the directory by its size, not by the count checked
  // here, so a surplus record would be an entry nobody checked; and bytes before the archive
  // would be published unscreened. A reader that streams the archive (Java's ZipInputStream, for
  // one) takes whatever header follows an entry's data as the next entry, listed or not, so the
  // entries must also follow one another exactly, up to the directory.
  std::optional<DirectoryExtent> extent = directory_extent(raw.get(), facts.size, global.size_comment);
  if (!extent || extent->size != directory_bytes || extent->offset > extent->end ||
      extent->end - extent->offset != extent->size ||
      !entries_are_contiguous(std::move(spans), extent->offset)) {
    return fail("That file isn't a supported ZIP archive");
  }
  Result<bool> credential = raw_bytes_hold_credential(raw.get(), block);
  if (!credential) return fail(credential.error());
  if (*credential) return fail(kCredentialFound);
  if (!have_index) return fail("Put index.html at the root of the ZIP you publish");
  return facts;
}

}  // namespace keplux::devgw
