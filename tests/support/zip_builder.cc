#include "support/zip_builder.h"

#include <zlib.h>

namespace keplux::test {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

std::string raw_deflate(const std::string& content) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, content.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string deflated_zeros(size_t mebibytes) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto flush_block = [&z, &zeros] {
    std::string out(deflateBound(&z, zeros.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string out = flush_block();
  std::string repeated = flush_block();
  deflateEnd(&z);
  for (size_t i = 2; i < mebibytes; ++i) out += repeated;
  if (mebibytes > 1) out += repeated;
  out += std::string("\x03\x00", 2);
  return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string body;
  std::string central;
  for (const auto& e : entries) {
    std::string data = e.raw_data ? *e.raw_data : e.method == 8 ? raw_deflate(e.content) : e.content;
    std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.content.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    std::uint16_t made_by = e.unix_mode != 0 ? (3 << 8) | 20 : 20;

    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, e.flags);
    put16(body, e.method);
    put16(body, 0);
    put16(body, 0x21);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(e.name.size()));
    put16(body, static_cast<std::uint32_t>(e.extra.size()));
    body += e.name;
    body += e.extra;
    body += data;

    put32(central, 0x02014b50);
    put16(central, made_by);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(e.extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
    central += e.extra;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// The archive (built without a comment) with a field of its end record overwritten.
std::string with_end_field(std::string zip, size_t at, std::uint32_t value, size_t bytes) {
  size_t field = zip.size() - 22 + at;
  for (size_t i = 0; i < bytes; ++i) zip[field + i] = static_cast<char>(value >> (8 * i));
  return zip;
}

// The archive (built without a comment) with ZIP64 end records placed before its end record,
// which then either keeps its classic values (some writers always add the ZIP64 records) or
// defers to the ZIP64 ones. `entries` overrides the ZIP64 entry count.
std::string with_zip64_end(const std::string& zip, bool keep_classic,
                           std::optional<std::uint64_t> entries) {
  auto field = [&](size_t at, size_t bytes) {
    std::uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
    return value;
  };
  auto put = [](std::string& out, std::uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  };
  const size_t end_at = zip.size() - 22;
  const std::uint64_t count = entries.value_or(field(end_at + 10, 2));
  std::string out = zip.substr(0, end_at);
  const std::uint64_t end64_at = out.size();
  put(out, 0x06064b50, 4);
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 8);  // this disk, the directory's disk
  put(out, count, 8);
  put(out, count, 8);
  put(out, field(end_at + 12, 4), 8);  // directory size
  put(out, field(end_at + 16, 4), 8);  // directory offset
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, end64_at, 8);
  put(out, 1, 4);
  std::string end = zip.substr(end_at);
  if (!keep_classic) end.replace(8, 12, std::string(12, '\xff'));
  return out + end;
}

std::string with_unlisted_entry(const ZipEntry& first, size_t padding) {
  const std::string listed = build_zip({first, {"b.txt", "b", 0}});
  const std::string hidden = build_zip({{".env", "-----BEGIN PRIVATE KEY-----\n"}});
  const std::string entry = hidden.substr(0, hidden.find("PK\x01\x02")) + std::string(padding, 0);
  // The listed archive with the entry spliced in before b.txt, and the offsets that follow
  // (b.txt's header, the directory's start) moved on by its length.
  const size_t b_at = listed.find("PK\x03\x04", 1);
  std::string zip = listed.substr(0, b_at) + entry + listed.substr(b_at);
  auto shift = [&](size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
    value += static_cast<std::uint32_t>(entry.size());
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
  };
  shift(zip.find("PK\x01\x02", zip.find("PK\x01\x02") + 1) + 42);  // b.txt's record
  shift(zip.size() - 22 + 16);                                        // the directory
  return zip;
}

ZipEntry zip64_entry(const std::string& name, const std::string& content) {
  auto le8 = [](std::uint64_t value) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  ZipEntry entry{name, content, 0};
  entry.extra = std::string{1, 0, 16, 0} + le8(content.size()) + le8(content.size());
  return entry;
}

std::string defer_sizes(std::string zip, size_t n) {
  auto nth = [&](const char* signature) {
    size_t at = zip.find(signature);
    for (size_t i = 0; i < n; ++i) at = zip.find(signature, at + 1);
    return at;
  };
  zip.replace(nth("PK\x03\x04") + 18, 8, std::string(8, '\xff'));
  zip.replace(nth("PK\x01\x02") + 24, 4, std::string(4, '\xff'));
  return zip;
}

}  // namespace keplux::test
