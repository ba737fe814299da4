#include "hosting_api.h"

#include <fcntl.h>
#include <unistd.h>

#include "app_view.h"
#include "bundle_check.h"
#include "connection.h"
#include "platform/sha256.h"
#include "file_util.h"
#include "http_reply.h"
#include "publication.h"
#include "random.h"
#include "platform/ascii.h"

namespace keplux::devgw {
namespace {

// How streaming a request body into a file ended.
struct BodyCopy {
  uint64_t written = 0;
  bool complete = false;
  bool too_large = false;
  bool write_failed = false;
  bool dropped = false;  // fault injection cut the connection
};

// Streams the body to `fd` at `start`, at most `cap` bytes. With `drop_after`, the connection
// is cut once that many bytes have arrived (what was received stays written).
BodyCopy copy_body(Call& call, int fd, uint64_t start, uint64_t cap,
                   std::optional<uint64_t> drop_after) {
  BodyCopy out;
  call.body_consumed = true;
  if (!call.reader) {
    out.complete = true;
    return out;
  }
  bool ok = (*call.reader)([&](const char* data, size_t len) {
    if (drop_after && out.written + len >= *drop_after) len = size_t(*drop_after - out.written);
    if (out.written + len > cap) {
      out.too_large = true;
      return false;
    }
    if (!write_all_at(fd, data, len, start + out.written)) {
      out.write_failed = true;
      return false;
    }
    out.written += len;
    if (drop_after && out.written >= *drop_after) {
      out.dropped = true;
      return false;
    }
    return true;
  });
  out.complete = ok;
  return out;
}

std::string upload_path(const Context& ctx, const std::string& upload_id) {
  return ctx.uploads_dir() + "/" + upload_id + ".part";
}

nlohmann::json session_json(const Call& call, const UploadRecord& u) {
  std::string base = call.origin + local_dev_path(u.app_id) + "api/app11/hosting/uploads/" +
                     u.upload_id;
  return {{"completeUrl", base + "/complete"},
          {"expectedSha256", u.sha256},
          {"maxChunkBytes", u.max_chunk},
          {"offset", u.offset},
          {"state", u.state},
          {"totalBytes", u.total_bytes},
          {"uploadId", u.upload_id},
          {"uploadUrl", base}};
}

void reply_store_failure(Call& call, const std::string& message) {
  reply_error(call.res, 500, "store_failed", message);
}

void reply_bundle_refused(Call& call, const std::string& message) {
  reply_error(call.res, 422, "invalid_bundle", message);
}

// Finds the session and checks that it belongs to the app and is still open. On failure the
// 404/410 reply is set.
std::optional<UploadRecord> open_session(Context& ctx, Call& call, const AppRecord& app,
                                         const std::string& upload_id) {
  Result<std::optional<UploadRecord>> found = ctx.store->find_upload(upload_id);
  if (!found) {
    reply_store_failure(call, found.error());
    return std::nullopt;
  }
  if (!*found || (*found)->app_id != app.app_id) {
    reply_error(call.res, 404, "upload_not_found", "There is no such upload session for this app");
    return std::nullopt;
  }
  const UploadRecord& u = **found;
  if (u.state != "open" || u.created_at + kUploadLifetimeSeconds <= ctx.now()) {
    reply_error(call.res, 410, "upload_gone",
                u.state == "complete" ? "That upload session was already completed"
                                      : "That upload session has ended; start a new one");
    return std::nullopt;
  }
  return u;
}

// Releases the claim on an upload session however the handler ends, or earlier on request.
struct UploadClaim {
  Context& ctx;
  std::string id;
  bool held = true;
  void release() {
    if (held) ctx.release_upload(id);
    held = false;
  }
  ~UploadClaim() { release(); }
};

bool claim_or_reply(Context& ctx, Call& call, const std::string& upload_id) {
  if (ctx.claim_upload(upload_id)) return true;
  close_after_response(call.res);
  reply_error(call.res, 409, "upload_busy", "Another request is working on this upload session");
  return false;
}

void discard_session(Context& ctx, const UploadRecord& u, std::string_view state) {
  ::unlink(upload_path(ctx, u.upload_id).c_str());
  (void)ctx.store->set_upload_state(u.upload_id, state);
}

std::optional<int64_t> parse_offset_header(const httplib::Request& req) {
  if (req.get_header_value_count("Upload-Offset") != 1) return std::nullopt;
  std::string text = req.get_header_value("Upload-Offset");
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void append_chunk(Context& ctx, Call& call, const AppRecord& app, const std::string& upload_id) {
  if (!claim_or_reply(ctx, call, upload_id)) return;
  UploadClaim claim{ctx, upload_id};
  std::optional<UploadRecord> session = open_session(ctx, call, app, upload_id);
  if (!session) return;
  UploadRecord u = *session;

  std::optional<int64_t> offset = parse_offset_header(call.req);
  if (!offset) {
    close_after_response(call.res);
    reply_error(call.res, 400, "invalid_upload_offset", "Send Upload-Offset with the byte offset of this chunk");
    return;
  }
  if (*offset != u.offset) {
    close_after_response(call.res);
    call.res.set_header("Upload-Offset", std::to_string(u.offset));
    reply_error(call.res, 409, "offset_mismatch",
                "This session has " + std::to_string(u.offset) + " bytes; send the chunk that starts there");
    return;
  }
  if (call.reader && media_type(call.req) != "application/octet-stream") {
    close_after_response(call.res);
    reply_error(call.res, 415, "unsupported_media_type", "Send chunks as application/octet-stream");
    return;
  }
  uint64_t room = uint64_t(std::min(u.max_chunk, u.total_bytes - u.offset));
  if (call.reader && call.req.has_header("Content-Length") &&
      call.req.get_header_value<uint64_t>("Content-Length") > room) {
    close_after_response(call.res);
    reply_error(call.res, 413, "chunk_too_large",
                "A chunk may hold at most " + std::to_string(room) + " bytes here");
    return;
  }

  UniqueFd fd(::open(upload_path(ctx, upload_id).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // Bytes past the confirmed offset are leftovers of an interrupted chunk; the new chunk
  // replaces them.
  if (!fd || ::ftruncate(fd.get(), off_t(u.offset)) != 0) {
    close_after_response(call.res);
    reply_store_failure(call, "Couldn't open the upload's data");
    return;
  }
  BodyCopy copy = copy_body(call, fd.get(), uint64_t(u.offset), room, call.faults.drop_after_bytes);
  if (copy.too_large || copy.write_failed) {
    (void)::ftruncate(fd.get(), off_t(u.offset));
    close_after_response(call.res);
    if (copy.too_large) {
      reply_error(call.res, 413, "chunk_too_large",
                  "A chunk may hold at most " + std::to_string(room) + " bytes here");
    } else {
      reply_store_failure(call, "Couldn't store the chunk");
    }
    return;
  }
  // Whatever arrived (all of it, or what came before the client or a fault cut the
  // connection) is made durable before the offset that promises it is recorded.
  if (::fdatasync(fd.get()) != 0) {
    (void)::ftruncate(fd.get(), off_t(u.offset));
    close_after_response(call.res);
    reply_store_failure(call, "Couldn't store the chunk");
    return;
  }
  int64_t new_offset = u.offset + int64_t(copy.written);
  if (Result<void> r = ctx.store->set_upload_offset(upload_id, new_offset); !r) {
    close_after_response(call.res);
    reply_store_failure(call, r.error());
    return;
  }
  if (copy.dropped) {
    // The client sees the connection end and may resume at once: the session must be free
    // by then, not when this handler gets round to returning.
    claim.release();
    drop_current_connection();
    return;
  }
  if (!copy.complete) {
    close_after_response(call.res);
    reply_error(call.res, 400, "body_incomplete", "The chunk didn't arrive completely");
    return;
  }
  int64_t reported = new_offset + call.faults.offset_delta.value_or(0);
  call.res.status = 204;
  call.res.set_header("Upload-Offset", std::to_string(reported));
  call.res.set_header("Cache-Control", "no-store");
}

}  // namespace

void expire_uploads(Context& ctx) {
  Result<std::vector<std::string>> stale = ctx.store->stale_uploads(ctx.now() - kUploadLifetimeSeconds);
  if (!stale) return;
  for (const std::string& id : *stale) {
    if (!ctx.claim_upload(id)) continue;
    ::unlink(upload_path(ctx, id).c_str());
    (void)ctx.store->delete_upload(id);
    ctx.release_upload(id);
  }
}

void handle_hosting(Context& ctx, Call& call, const AppRecord& app) {
  if (call.req.method != "POST") return reply_method_not_allowed(call.res, "POST");
  if (!app_active(ctx, app)) {
    close_after_response(call.res);
    return reply_not_active(call);
  }
  if (media_type(call.req) != "application/zip") {
    close_after_response(call.res);
    return reply_error(call.res, 415, "unsupported_media_type",
                       "Send the site as one ZIP archive with Content-Type: application/zip");
  }
  if (!call.reader) {
    return reply_error(call.res, 400, "empty_bundle", "Send the ZIP archive as the request body");
  }
  if (call.req.has_header("Content-Length") &&
      call.req.get_header_value<uint64_t>("Content-Length") > kMaxHostingBytes) {
    close_after_response(call.res);
    return reply_error(call.res, 413, "bundle_too_large",
                       "A single-request publication holds at most 90 MiB; use an upload session");
  }
  Result<TempFile> tmp = TempFile::create(ctx.tmp_dir(), "hosting");
  if (!tmp) {
    close_after_response(call.res);
    return reply_store_failure(call, tmp.error());
  }
  BodyCopy copy = copy_body(call, tmp->fd(), 0, kMaxHostingBytes, call.faults.drop_after_bytes);
  if (copy.dropped) return drop_current_connection();
  if (copy.too_large) {
    close_after_response(call.res);
    return reply_error(call.res, 413, "bundle_too_large",
                       "A single-request publication holds at most 90 MiB; use an upload session");
  }
  if (copy.write_failed) {
    close_after_response(call.res);
    return reply_store_failure(call, "Couldn't store the bundle");
  }
  if (!copy.complete) {
    close_after_response(call.res);
    return reply_error(call.res, 400, "body_incomplete", "The bundle didn't arrive completely");
  }
  Result<BundleFacts> facts = check_bundle(tmp->path());
  if (!facts) return reply_bundle_refused(call, facts.error());
  Result<AppRecord> published = publish_bundle(ctx, app.app_id, tmp->path(), *facts);
  if (!published) return reply_store_failure(call, published.error());
  tmp->keep();  // renamed into the site directory
  reply_json(call.res, 200, completion_reply(ctx, *published, *facts));
}

void handle_create_upload(Context& ctx, Call& call, const AppRecord& app) {
  if (call.req.method != "POST") return reply_method_not_allowed(call.res, "POST");
  if (!app_active(ctx, app)) {
    close_after_response(call.res);
    return reply_not_active(call);
  }
  std::optional<nlohmann::json> body = read_json_object(call);
  if (!body) return;
  const nlohmann::json& sha = (*body)["sha256"];
  const nlohmann::json& total = (*body)["totalBytes"];
  if (!sha.is_string() || !is_sha256_hex(sha.get<std::string>())) {
    return reply_error(call.res, 400, "invalid_upload", "sha256 must be 64 hexadecimal digits");
  }
  if (!total.is_number_integer() || total.get<int64_t>() < 1 ||
      total.get<int64_t>() > int64_t(kMaxBundleBytes)) {
    return reply_error(call.res, 400, "invalid_upload",
                       "totalBytes must be an integer from 1 to 536870912");
  }
  expire_uploads(ctx);
  Result<std::vector<std::string>> open = ctx.store->open_uploads(app.app_id);
  if (!open) return reply_store_failure(call, open.error());
  // An interrupted client never comes back for its older sessions; the oldest make room.
  for (size_t i = 0; i + kMaxOpenUploadsPerApp <= open->size(); ++i) {
    const std::string& id = (*open)[i];
    if (!ctx.claim_upload(id)) continue;
    ::unlink(upload_path(ctx, id).c_str());
    (void)ctx.store->set_upload_state(id, "evicted");
    ctx.release_upload(id);
  }

  UploadRecord u;
  u.upload_id = random_hex(16);
  u.app_id = app.app_id;
  u.sha256 = ascii_lowercase(sha.get<std::string>());
  u.total_bytes = total.get<int64_t>();
  u.offset = 0;
  u.max_chunk = int64_t(ctx.options.max_chunk_bytes);
  u.state = "open";
  u.created_at = ctx.now();
  UniqueFd fd(::open(upload_path(ctx, u.upload_id).c_str(),
                     O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return reply_store_failure(call, "Couldn't create the upload's data file");
  if (Result<void> r = ctx.store->insert_upload(u); !r) {
    ::unlink(upload_path(ctx, u.upload_id).c_str());
    return reply_store_failure(call, r.error());
  }
  reply_json(call.res, 201, session_json(call, u));
}

void handle_upload(Context& ctx, Call& call, const AppRecord& app, const std::string& upload_id) {
  if (call.req.method == "GET" || call.req.method == "HEAD") {
    std::optional<UploadRecord> u = open_session(ctx, call, app, upload_id);
    if (!u) return;
    call.res.set_header("Upload-Offset", std::to_string(u->offset));
    return reply_json(call.res, 200, session_json(call, *u));
  }
  if (call.req.method == "PATCH") {
    if (!app_active(ctx, app)) {
      close_after_response(call.res);
      return reply_not_active(call);
    }
    return append_chunk(ctx, call, app, upload_id);
  }
  reply_method_not_allowed(call.res, "GET, PATCH");
}

void handle_complete_upload(Context& ctx, Call& call, const AppRecord& app,
                            const std::string& upload_id) {
  if (call.req.method != "POST") return reply_method_not_allowed(call.res, "POST");
  if (!app_active(ctx, app)) {
    close_after_response(call.res);
    return reply_not_active(call);
  }
  if (!claim_or_reply(ctx, call, upload_id)) return;
  UploadClaim claim{ctx, upload_id};
  std::optional<UploadRecord> session = open_session(ctx, call, app, upload_id);
  if (!session) return;
  const UploadRecord& u = *session;
  if (u.offset != u.total_bytes) {
    call.res.set_header("Upload-Offset", std::to_string(u.offset));
    return reply_error(call.res, 409, "upload_incomplete",
                       "The session has " + std::to_string(u.offset) + " of " +
                           std::to_string(u.total_bytes) + " bytes");
  }
  std::string path = upload_path(ctx, upload_id);
  Result<std::string> sha = file_sha256(path);
  if (!sha) return reply_store_failure(call, sha.error());
  if (*sha != u.sha256) {
    discard_session(ctx, u, "failed");
    return reply_error(call.res, 422, "sha256_mismatch",
                       "The uploaded bytes don't match the session's expectedSha256");
  }
  Result<BundleFacts> facts = check_bundle_entries(path);
  if (facts) facts->sha256 = *sha;
  if (!facts) {
    discard_session(ctx, u, "failed");
    return reply_bundle_refused(call, facts.error());
  }
  Result<AppRecord> published = publish_bundle(ctx, app.app_id, path, *facts);
  if (!published) return reply_store_failure(call, published.error());
  (void)ctx.store->set_upload_state(upload_id, "complete");
  reply_json(call.res, 200, completion_reply(ctx, *published, *facts));
}

}  // namespace keplux::devgw
