// Serving a published site straight out of its checked bundle: file lookup (index.html for a
// folder path), content types, and streaming of large entries.
#pragma once

#include <string>
#include <string_view>

#include "context.h"

namespace keplux::devgw {

// A content type for the file name's extension ("text/html; charset=utf-8" for .html).
std::string content_type_for(std::string_view path);

// Answers GET/HEAD for `decoded_path` (the path on the app host, starting with "/") from the
// bundle at `bundle_path`. `raw_path` is the request path as sent, for folder redirects.
// Returns the number of body bytes the reply carries.
// Files small enough are kept in `cache` once read.
int64_t serve_from_bundle(Call& call, SiteCache& cache, const std::string& bundle_path,
                          std::string_view decoded_path, std::string_view raw_path);

}  // namespace keplux::devgw
