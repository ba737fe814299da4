// Answering a relayed request from a local folder: a read-only static file server for GET and
// HEAD that serves only public, regular files of at most 1 MiB, never lists a folder and never
// follows a symbolic link. All file-system safety comes from the same screening publishing uses.
#pragma once

#include <string>
#include <string_view>

#include "origin/origin_response.h"
#include "origin/routes.h"

namespace keplux {

// The content type for a served file name, from its extension (ASCII case-insensitive).
std::string_view content_type_for(std::string_view file_name);

// `path` is the decoded request path; `remainder` the part after the route prefix without its
// leading slashes.
OriginResponse serve_folder(const Folder& folder, std::string_view method, std::string_view path,
                            std::string_view remainder);

}  // namespace keplux
