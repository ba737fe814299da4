// Publishing: the single-request upload of a whole bundle, and resumable upload sessions
// (create, inspect, append chunks at Upload-Offset, complete with a SHA-256 check). Session
// state and received bytes are on disk, so an upload continues across a gateway restart.
#pragma once

#include <string>

#include "context.h"

namespace keplux::devgw {

inline constexpr int64_t kUploadLifetimeSeconds = 24 * 3600;
inline constexpr size_t kMaxOpenUploadsPerApp = 8;

void handle_hosting(Context& ctx, Call& call, const AppRecord& app);
void handle_create_upload(Context& ctx, Call& call, const AppRecord& app);
// GET (inspect) and PATCH (append a chunk) on one session's upload URL.
void handle_upload(Context& ctx, Call& call, const AppRecord& app, const std::string& upload_id);
void handle_complete_upload(Context& ctx, Call& call, const AppRecord& app,
                            const std::string& upload_id);

// Forgets sessions older than their lifetime, with their received bytes.
void expire_uploads(Context& ctx);

}  // namespace keplux::devgw
