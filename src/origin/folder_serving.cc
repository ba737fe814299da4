#include "origin/folder_serving.h"

#include <array>
#include <utility>

#include "files/folder.h"
#include "files/publish_path.h"
#include "platform/utf8.h"

namespace keplux {

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},     {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},    {"json", "application/json"},
      {"svg", "image/svg+xml"},               {"png", "image/png"},
      {"jpg", "image/jpeg"},                  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                   {"webp", "image/webp"},
      {"ico", "image/x-icon"},                {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},                  {"mp4", "video/mp4"},
      {"wasm", "application/wasm"},           {"woff2", "font/woff2"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::size_t slash = file_name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file_name
                                                                : file_name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // No dot, or only a leading one (".profile"), means no extension.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string extension(last.substr(dot + 1));
  if (!is_valid_utf8(extension)) return kDefault;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return kDefault;
}

OriginResponse serve_folder(const Folder& folder, std::string_view method, std::string_view path,
                            std::string_view remainder) {
  if (method != "GET" && method != "HEAD") {
    return error_response(405, "This folder accepts GET and HEAD only.");
  }
  std::string name;
  if (remainder.empty()) {
    name = "index.html";
  } else if (path.ends_with('/')) {
    name = std::string(remainder) + (remainder.ends_with('/') ? "" : "/") + "index.html";
  } else {
    name = remainder;
  }
  auto screened = check_publish_path(name);
  if (!screened) return error_response(403, "That file isn't public.");
  // Opened afresh every time: a folder swapped for a link while serving is noticed at once.
  auto handle = open_selected_folder(folder.path);
  if (!handle) return error_response(503, "The local folder isn't available.");
  auto bytes = read_file_in_folder(*handle, *screened, kOriginBodyLimit);
  if (!bytes) {
    return error_response(404, "File not available (missing, private, linked, or over 1 MiB).");
  }
  OriginResponse response;
  response.headers = {{"content-type", std::string(content_type_for(*screened))},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"}};
  if (method == "GET") response.body = std::move(*bytes);
  return response;
}

}  // namespace keplux
