/*
 * Resolves a request path to one entry of a published site's ZIP bundle and answers with it. A
 * folder path gets its index.html, and a folder asked for without its trailing slash gets a 301 to
 * the slashed path. Bytes already in SiteCache skip the bundle. Otherwise minizip locates the
 * entry and its sizes are corrected from any ZIP64 extra field. Entries up to kInMemoryLimit are
 * inflated whole, offered to the cache and sent from memory; larger ones are streamed by a
 * provider that shares ownership of the open ZipHandle.
 */
#include "site.h"

#include <unzip.h>

#include <array>
#include <algorithm>
#include <memory>
#include <optional>

#include "http_reply.h"
#include "publish_rules.h"
#include "platform/zip_layout.h"
#include "platform/ascii.h"

namespace keplux::devgw {
namespace {

// Entries up to this size are answered from memory; larger ones are streamed.
constexpr uint64_t kInMemoryLimit = 16 * 1024 * 1024;

// One row of kTypes: an extension with its leading dot, in lower case, and the Content-Type sent
// for it.
struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// content_type_for scans these rows in order and the first exact match wins; an extension that is
// not listed falls back to application/octet-stream.
constexpr std::array<TypeRow, 29> kTypes = {{
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
    {".xml", "application/xml"},            {".svg", "image/svg+xml"},
    {".png", "image/png"},                  {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
    {".webp", "image/webp"},                {".avif", "image/avif"},
    {".ico", "image/x-icon"},               {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},            {".woff", "font/woff"},
    {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
    {".otf", "font/otf"},                   {".mp4", "video/mp4"},
    {".webm", "video/webm"},                {".mp3", "audio/mpeg"},
    {".webmanifest", "application/manifest+json"},
}};

// Owns one minizip archive and its open entry, and the destructor closes the entry before the
// archive. It is held by shared_ptr so a streaming provider can keep reading after
// serve_from_bundle returns. position counts the uncompressed bytes already read from the open
// entry.
struct ZipHandle {
  unzFile zip = nullptr;
  bool entry_open = false;
  uint64_t position = 0;
  ~ZipHandle() {
    if (entry_open) unzCloseCurrentFile(zip);
    if (zip) unzClose(zip);
  }
};

void reply_not_found(Call& call) { reply_text(call.res, 404, "Not found.\n"); }

// Replies to a GET or HEAD (or a Range of it) with a file held in memory. Small files are
// copied into the reply, larger ones are written straight from the shared copy.
int64_t reply_file(Call& call, std::shared_ptr<const std::string> content, const std::string& type) {
  // The status stays unset: httplib answers 200, or 206 for a satisfiable Range.
  call.res.set_header("Cache-Control", "no-cache");
  call.res.set_header("X-Content-Type-Options", "nosniff");
  const size_t size = content->size();
  // Up to 64 KiB the body is copied into the reply. Above that the provider lambda holds a
  // reference to the shared string, which keeps it alive until httplib has finished writing.
  if (size <= 65536) {
    call.res.set_content(*content, type);
  } else {
    call.res.set_content_provider(
        size, type, [content](size_t offset, size_t length, httplib::DataSink& sink) {
          // An offset at or past the end stops the stream; otherwise the write is cut to the bytes
          // that are left.
          if (offset >= content->size()) return false;
          return sink.write(content->data() + offset, std::min(length, content->size() - offset));
        });
  }
  // The full size is returned even when only a Range of it is sent.
  return int64_t(size);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  size_t slash = path.rfind('/');
  // Only the last path segment is searched for a dot. So 'v1.2/readme' has no extension and gets
  // application/octet-stream, while 'App.JS' is lowercased to '.js'.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = ascii_lowercase(name.substr(dot));
    for (const TypeRow& row : kTypes) {
      if (row.extension == ext) return std::string(row.type);
    }
  }
  return "application/octet-stream";
}

int64_t serve_from_bundle(Call& call, SiteCache& cache, const std::string& bundle_path,
                          std::string_view decoded_path, std::string_view raw_path) {
  // Leading slashes are stripped and a folder path gets index.html. For example, '/' becomes
  // 'index.html' and '//docs/' becomes 'docs/index.html'.
  std::string rel(decoded_path);
  while (rel.starts_with('/')) rel.erase(rel.begin());
  bool folder = rel.empty() || rel.ends_with('/');
  if (folder) rel += "index.html";
  // A path that check_publish_path rejects is answered the same way as a missing file.
  if (!check_publish_path(rel)) {
    reply_not_found(call);
    return 0;
  }

  const std::string cache_key = SiteCache::key(bundle_path, rel);
  if (auto cached = cache.find(cache_key)) return reply_file(call, cached, content_type_for(rel));

  auto handle = std::make_shared<ZipHandle>();
  handle->zip = unzOpen64(bundle_path.c_str());
  if (!handle->zip) {
    reply_error(call.res, 500, "site_unreadable", "The published site couldn't be read");
    return 0;
  }
  // The argument 1 asks minizip for a case-sensitive name match.
  if (unzLocateFile(handle->zip, rel.c_str(), 1) != UNZ_OK) {
    // A folder asked for without its slash: send the browser to the folder so that relative
    // links in its index.html resolve inside it.
    if (!folder && unzLocateFile(handle->zip, (rel + "/index.html").c_str(), 1) == UNZ_OK) {
      // raw_path is used as sent rather than decoded, so the Location keeps the client's own
      // encoding.
      std::string location(raw_path);
      location += '/';
      // The query string, when there is one, is copied from the request target onto the redirect.
      if (!call.req.params.empty()) {
        size_t q = call.req.target.find('?');
        if (q != std::string::npos) location += call.req.target.substr(q);
      }
      call.res.status = 301;
      call.res.set_header("Location", location);
      call.res.set_header("Cache-Control", "no-cache");
      return 0;
    }
    reply_not_found(call);
    return 0;
  }
  unz_file_info64 info{};
  // The ZIP format stores an extra field's length as a 16-bit number, so 65535 bytes can hold any
  // of them.
  std::array<char, 65535> extra;
  if (unzGetCurrentFileInfo64(handle->zip, &info, nullptr, 0, extra.data(), extra.size(), nullptr,
                              0) != UNZ_OK) {
    reply_error(call.res, 500, "site_unreadable", "The published site couldn't be read");
    return 0;
  }
  // A size the directory defers to a ZIP64 field (as zip -fz writes them) is left at
  // 0xFFFFFFFF by minizip: the field has the real one.
  std::optional<LocalSizes> sizes =
      zip64_sizes({info.compressed_size, info.uncompressed_size},
                  std::string_view(extra.data(), std::min<size_t>(info.size_file_extra, extra.size())));
  // When zip64_sizes yields nothing, or the entry won't open, the reply is a 500.
  if (!sizes || unzOpenCurrentFile(handle->zip) != UNZ_OK) {
    reply_error(call.res, 500, "site_unreadable", "The published site couldn't be read");
    return 0;
  }
  info.uncompressed_size = sizes->uncompressed;
  handle->entry_open = true;
  std::string type = content_type_for(rel);
  // Entries up to 16 MiB are inflated into one string. SiteCache keeps only those up to its own 4
  // MiB limit, so entries between the two sizes are inflated again on every request.
  if (info.uncompressed_size <= kInMemoryLimit) {
    std::string body(info.uncompressed_size, '\0');
    size_t got = 0;
    while (got < body.size()) {
      int n = unzReadCurrentFile(handle->zip, body.data() + got, unsigned(body.size() - got));
      // A read that returns zero or an error ends the loop early, and the size check below turns
      // the short count into a 500.
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got != body.size()) {
      reply_error(call.res, 500, "site_unreadable", "The published site couldn't be read");
      return 0;
    }
    auto content = std::make_shared<const std::string>(std::move(body));
    cache.put(cache_key, content);  // kept only when small enough
    return reply_file(call, content, type);
  }

  call.res.set_header("Cache-Control", "no-cache");
  call.res.set_header("X-Content-Type-Options", "nosniff");
  // Deflated entries can't seek: a range that starts before the current position reopens the
  // entry and skips forward.
  call.res.set_content_provider(
      info.uncompressed_size, type,
      [handle](size_t offset, size_t length, httplib::DataSink& sink) {
        std::array<char, 65536> buf;
        // Example: after bytes 0 to 65535 have been served, a request at offset 1000 reopens the
        // entry and reads 1000 bytes into buf only to discard them.
        if (offset < handle->position) {
          unzCloseCurrentFile(handle->zip);
          if (unzOpenCurrentFile(handle->zip) != UNZ_OK) return false;
          handle->position = 0;
        }
        while (handle->position < offset) {
          size_t skip = std::min<uint64_t>(buf.size(), offset - handle->position);
          int n = unzReadCurrentFile(handle->zip, buf.data(), unsigned(skip));
          if (n <= 0) return false;
          handle->position += uint64_t(n);
        }
        // One call sends at most 64 KiB, and httplib calls again with a later offset for the rest.
        int n = unzReadCurrentFile(handle->zip, buf.data(),
                                   unsigned(std::min<size_t>(buf.size(), length)));
        if (n <= 0) return false;
        handle->position += uint64_t(n);
        return sink.write(buf.data(), size_t(n));
      });
  return int64_t(info.uncompressed_size);
}

}  // namespace keplux::devgw
