// Validating a bundle: the checks that every archive passes before anything is uploaded,
// whether we packed it ourselves or the user handed it in. Each entry's content is inflated
// and screened in one streamed pass; nothing is ever held in memory whole.
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/publish_path.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "platform/zip_layout.h"
#include "publish/bundle.h"
#include "secrets/credential_window.h"
#include "publish/zip_fd_io.h"
#include "store/recovery.h"

namespace keplux {

namespace {

constexpr std::uint64_t kMaxEntries = 10000;
constexpr size_t kReadBlock = 16384;
constexpr std::string_view kUnsupportedEntries =
    "The ZIP contains duplicate, linked, encrypted, or unsupported entries";
constexpr std::string_view kCredentialFound =
    "A publication file appears to contain a private credential; nothing was uploaded";
constexpr std::string_view kTooLarge = "The publication exceeds its safe size limit";
constexpr std::string_view kReadFailed = "Couldn't read a publication file";

constexpr unsigned long kTypeMask = 0170000;
constexpr unsigned long kTypeRegular = 0100000;
constexpr unsigned long kTypeDirectory = 0040000;
constexpr unsigned long kTypeLink = 0120000;

struct UnzCloser {
  void operator()(void* zip) const { unzClose(static_cast<unzFile>(zip)); }
};

// Streams one file entry's content: inflates the raw data ourselves so that an entry cannot
// declare a small size and expand past the budget unnoticed, and so that a content whose size
// or checksum differs from what the archive declares is refused rather than trusted.
class EntryReader {
 public:
  EntryReader(unzFile zip, const unz_file_info64& info, std::uint64_t budget, bool hash)
      : zip_(zip), info_(info), budget_(budget), hash_(hash) {}

  Result<void> read(const ByteProgress& progress, std::uint64_t& done) {
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(zip_, &method, &level, 1) != UNZ_OK) return fail(std::string(kReadFailed));
    auto result = pump(method, progress, done);
    unzCloseCurrentFile(zip_);
    if (!result) return result;
    if (size_ != info_.uncompressed_size || crc_ != info_.crc) return fail(std::string(kReadFailed));
    return {};
  }

  std::uint64_t size() const { return size_; }
  std::string digest() const { return sha_.hex(); }

 private:
  Result<void> pump(int method, const ByteProgress& progress, std::uint64_t& done) {
    std::vector<char> raw(kReadBlock);
    std::vector<char> plain(kReadBlock);
    z_stream z{};
    bool deflated = method == Z_DEFLATED;
    if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(std::string(kReadFailed));
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(deflated ? &z : nullptr, inflateEnd);
    bool ended = !deflated;
    while (true) {
      int n = unzReadCurrentFile(zip_, raw.data(), static_cast<unsigned>(raw.size()));
      if (n < 0) return fail(std::string(kReadFailed));
      if (n == 0) break;
      if (!deflated) {
        if (auto took = take({raw.data(), static_cast<size_t>(n)}); !took) return took;
      } else {
        if (ended) return fail(std::string(kReadFailed));  // data after the end of the stream
        z.next_in = reinterpret_cast<Bytef*>(raw.data());
        z.avail_in = static_cast<uInt>(n);
        do {
          z.next_out = reinterpret_cast<Bytef*>(plain.data());
          z.avail_out = static_cast<uInt>(plain.size());
          int rc = inflate(&z, Z_NO_FLUSH);
          if (rc == Z_STREAM_END) {
            ended = true;
          } else if (rc == Z_BUF_ERROR) {
            break;  // no progress possible: zlib wants the next piece of input
          } else if (rc != Z_OK) {
            return fail(std::string(kReadFailed));
          }
          if (auto took = take({plain.data(), plain.size() - z.avail_out}); !took) return took;
        } while (!ended && (z.avail_in > 0 || z.avail_out == 0));
        // Compressed bytes after the end of the stream: the archive's sizes don't describe it.
        if (ended && z.avail_in > 0) return fail(std::string(kReadFailed));
      }
      done += static_cast<size_t>(n);
      if (progress) progress(done);
    }
    if (!ended) return fail(std::string(kReadFailed));
    return {};
  }

  Result<void> take(std::string_view bytes) {
    if (bytes.empty()) return {};
    size_ += bytes.size();
    if (size_ > budget_) return fail(std::string(kTooLarge));
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    if (hash_) sha_.update(bytes);
    if (window_.found_in(bytes)) return fail(std::string(kCredentialFound));
    return {};
  }

  unzFile zip_;
  const unz_file_info64& info_;
  std::uint64_t budget_;
  bool hash_;
  std::uint64_t size_ = 0;
  uLong crc_ = 0;
  Sha256 sha_;
  CredentialWindow window_;
};

// Readers that stream an archive from its start take each entry's name and sizes from the
// entry's own header, not from the directory; the two must agree, or the entry checked would
// not be the one unpacked (a stored entry cut short by its header would let whatever follows
// in its data pass for another entry). Nothing when they don't.
std::optional<EntrySpan> local_header_span(unzFile zip, int fd, const std::string& name,
                                           const unz_file_info64& info) {
  if (unzOpenCurrentFile2(zip, nullptr, nullptr, 1) != UNZ_OK) return std::nullopt;
  const int extra = unzGetLocalExtrafield(zip, nullptr, 0);
  const ZPOS64_T data_at = unzGetCurrentFileZStreamPos64(zip);
  unzCloseCurrentFile(zip);
  constexpr size_t kFixed = 30;
  if (extra < 0 || data_at < kFixed + static_cast<ZPOS64_T>(extra) + name.size()) {
    return std::nullopt;
  }
  std::string local(kFixed + name.size() + static_cast<size_t>(extra), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(local.data());
  if (!read_exactly_at(fd, data_at - local.size(), bytes, local.size())) return std::nullopt;
  const std::string_view local_name = std::string_view(local).substr(kFixed, name.size());
  const std::string_view local_extra = std::string_view(local).substr(kFixed + name.size());
  if (le_field(bytes, 4) != 0x04034b50 || local_name != name ||
      renamed_by_extra_field(local_extra, name)) {
    return std::nullopt;
  }
  EntrySpan span{data_at - local.size(), data_at + info.compressed_size,
                 (le_field(bytes + 6, 2) & 8) != 0};
  // With a data descriptor the header's sizes are placeholders.
  if (span.descriptor) return span;
  auto sizes = local_sizes(bytes, local_extra);
  if (!sizes || sizes->compressed != info.compressed_size ||
      sizes->uncompressed != info.uncompressed_size) {
    return std::nullopt;
  }
  return span;
}

// Hashes the whole bundle, and screens its raw bytes too: the archive comment, extra fields and
// bytes outside every entry are uploaded as they are, although no entry's content holds them.
Result<std::string> fingerprint(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("Couldn't read the bundle");
  Sha256 sha;
  CredentialWindow window;
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Couldn't fingerprint the bundle");
    if (n == 0) break;
    const std::string_view block(buffer.data(), static_cast<size_t>(n));
    if (window.found_in(block)) return fail(std::string(kCredentialFound));
    sha.update(block);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("Couldn't read the bundle");
  return sha.hex();
}

}  // namespace

Result<BundleInfo> validate_bundle(BundleFile work, const ByteProgress& progress) {
  int fd = work.file().get();
  if (::fsync(fd) != 0) return fail("Couldn't finish the private bundle");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Couldn't inspect the bundle");
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxPublicationBytes) {
    return fail("The bundle exceeds the CLI's 512 MiB archive limit");
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("Couldn't read the archive");
  auto reader = duplicate_response_handle(work.file());
  if (!reader) return fail("Couldn't open the archive");

  int reader_fd = reader->get();
  auto functions = fd_file_functions(&reader_fd);
  std::unique_ptr<void, UnzCloser> zip(unzOpen2_64("bundle", &functions));
  if (!zip) return fail("That file isn't a supported ZIP archive");
  unzFile uf = static_cast<unzFile>(zip.get());
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(uf, &global) != UNZ_OK) return fail("That file isn't a supported ZIP archive");
  if (global.number_entry > kMaxEntries) return fail("The archive has too many entries");

  BundleInfo bundle{{}, static_cast<std::uint64_t>(st.st_size), 0, {}, std::move(work)};
  std::set<std::string> seen;
  std::uint64_t content_total = 0;
  std::uint64_t compressed_done = 0;
  std::uint64_t directory_bytes = 0;
  bool have_index = false;
  std::vector<char> extra_buffer(65536);
  std::vector<EntrySpan> spans;
  std::optional<EntrySpan> span;
  constexpr std::string_view kInspectFailed =
      "Couldn't inspect a ZIP entry (encrypted/unsupported archives aren't accepted)";

  for (std::uint64_t i = 0; i < global.number_entry; ++i) {
    int moved = i == 0 ? unzGoToFirstFile(uf) : unzGoToNextFile(uf);
    if (moved != UNZ_OK) return fail(std::string(kInspectFailed));
    unz_file_info64 info{};
    char name_buffer[65536];
    if (unzGetCurrentFileInfo64(uf, &info, name_buffer, sizeof name_buffer, extra_buffer.data(),
                                extra_buffer.size(), nullptr, 0) != UNZ_OK) {
      return fail(std::string(kInspectFailed));
    }
    // minizip leaves a size at 0xFFFFFFFF when the directory record defers it to a ZIP64 field
    // and the other size isn't deferred too, as Info-ZIP's zip -fz writes them.
    std::optional<LocalSizes> sizes =
        zip64_sizes({info.compressed_size, info.uncompressed_size},
                    std::string_view(extra_buffer.data(), info.size_file_extra));
    if (!sizes) return fail(std::string(kUnsupportedEntries));
    info.compressed_size = sizes->compressed;
    info.uncompressed_size = sizes->uncompressed;
    constexpr std::uint64_t kDirectoryRecord = 46;
    directory_bytes += kDirectoryRecord + info.size_filename + info.size_file_extra +
                       info.size_file_comment;
    std::string name(name_buffer, info.size_filename);
    if (!is_valid_utf8(name)) return fail("Archive names must be UTF-8");
    bool is_directory = name.ends_with('/');
    std::string trimmed = name.substr(0, name.find_last_not_of('/') + 1);
    if (name.find_first_not_of('/') == std::string::npos) trimmed.clear();
    if (auto checked = check_publish_path(trimmed); !checked) return fail(checked.error());

    // The upper half of the attributes is a Unix mode whatever host the entry claims: unzip
    // takes it so for VMS, Atari, BeOS and AtheOS entries too (restoring their links), and
    // 7-Zip for MS-DOS entries that carry it. Entries without one have zeros there.
    const unsigned long type = (info.external_fa >> 16) & kTypeMask;
    bool encrypted = (info.flag & 1) != 0;
    bool known_method = info.compression_method == 0 || info.compression_method == Z_DEFLATED;
    bool plain_type = type == 0 || type == kTypeRegular || type == kTypeDirectory;
    if (!seen.insert(trimmed).second || type == kTypeLink || encrypted || !known_method ||
        !plain_type || renamed_by_extra_field({extra_buffer.data(), info.size_file_extra}, name) ||
        !(span = local_header_span(uf, reader_fd, name, info))) {
      return fail(std::string(kUnsupportedEntries));
    }
    spans.push_back(*span);
    if (is_directory) continue;

    std::uint64_t budget = kMaxPublicationBytes - content_total;
    if (info.uncompressed_size > budget) return fail("The expanded ZIP is too large");
    bool is_index = trimmed == "index.html";
    EntryReader entry(uf, info, budget, is_index);
    if (auto read = entry.read(progress, compressed_done); !read) return fail(read.error());
    content_total += entry.size();
    bundle.files += 1;
    if (is_index) {
      bundle.index_sha256 = entry.digest();
      have_index = true;
    }
  }
  // The records checked above must be the whole central directory, and it must end where the
  // end record begins. Other ZIP readers walk the directory by its declared size or up to the
  // end record rather than by the declared entry count, so a surplus record (a count that lies)
  // would be an entry nobody checked; and bytes before the archive would be uploaded unscreened.
  auto extent = directory_extent(reader_fd, static_cast<std::uint64_t>(st.st_size),
                                 global.size_comment);
  if (!extent || extent->size != directory_bytes || extent->offset > extent->end ||
      extent->end - extent->offset != extent->size ||
      !entries_are_contiguous(std::move(spans), extent->offset)) {
    return fail("That file isn't a supported ZIP archive");
  }
  if (!have_index) return fail("Put index.html at the root of the ZIP you publish");

  auto digest = fingerprint(fd);
  if (!digest) return fail(digest.error());
  bundle.sha256 = std::move(*digest);
  return bundle;
}

}  // namespace keplux
