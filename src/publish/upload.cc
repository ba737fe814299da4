/*
 * Sends a bundle in one of two ways. A single POST carries the whole file when chunks aren't
 * forced and it fits kSingleRequestMaxBytes. Otherwise a session is resumed from a saved
 * checkpoint or created, validated against the bundle and the permitted URLs, saved, fed with
 * PATCH chunks and then completed. Every request goes through gateway_call with a check on the
 * response head that can refuse it. The checkpoint is written once per session, and a later run
 * learns the confirmed offset by asking the platform, not from the file.
 */
#include "publish/upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/app_trust.h"
#include "app/gateway_call.h"
#include "platform/sha256.h"
#include "publish/upload_url.h"
#include "store/recovery.h"

namespace keplux {

namespace {

constexpr std::string_view kChunkNotConfirmed =
    "The chunk wasn't confirmed at the expected offset; the app was kept and no completion was "
    "attempted";

// Needs exactly `length` characters, each a digit or a letter a to f in either case.
bool is_hex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Returns a pointer into `object` that is valid only while that JSON value lives; null for a
// non-object, a missing member or a non-string.
const std::string* string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Accepts only whole numbers that aren't negative; floats, strings, booleans and negative integers
// give nothing.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// `totalBytes` is any JSON number; it matches when it is exactly the bundle size.
bool total_matches(const nlohmann::json& object, std::uint64_t size) {
  if (!object.is_object()) return false;
  auto it = object.find("totalBytes");
  if (it == object.end() || !it->is_number()) return false;
  // A float compares exactly, so 1048576.0 matches a 1048576-byte bundle but 1048576.5 does not.
  if (it->is_number_float()) return it->get<double>() == static_cast<double>(size);
  auto value = unsigned_member(object, "totalBytes");
  return value && *value == size;
}

std::string status_message(std::string_view step, int status) {
  return std::string(step) + " returned HTTP " + std::to_string(status) +
         "; the selected app was kept. No replacement was created";
}

// Sends a request whose reply must be a 2xx JSON document, named `step` in the messages.
Result<nlohmann::json> call_step(const Client& client, const Request& request,
                                 std::string_view step) {
  auto reply = gateway_call(client, request, [&](const ResponseHead& head) {
    std::optional<std::string> refused;
    // Any status outside 200 to 299 refuses the reply with a message naming the step and the
    // status.
    if (head.status < 200 || head.status > 299) refused = status_message(step, head.status);
    return refused;
  });
  if (!reply) return fail(reply.error());
  auto document = parse_json_body(reply->body);
  if (!document) {
    return fail(std::string(step) + " didn't return valid JSON; inspect app info before retrying");
  }
  return std::move(*document);
}

Request keyed_request(std::string method, std::string url, const Header& authorization) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back(authorization);
  return request;
}

struct Session {
  nlohmann::json document;
  std::string upload_url;    // checked, serialised
  std::string complete_url;  // checked, serialised
  std::uint64_t max_chunk = 0;
  std::uint64_t offset = 0;
};

// Checks, in order: the 32-hex upload ID, both URLs against this app and ID, a positive chunk
// limit, an offset no greater than the bundle size, and the total and SHA-256 against the bundle.
// Only then does it copy the serialised URLs and keep the document for the checkpoint.
Result<Session> validate_session(nlohmann::json document, const StoredApp& app,
                                 const BundleInfo& bundle) {
  Session session;
  const std::string* id = string_member(document, "uploadId");
  if (id == nullptr || !is_hex(*id, 32)) return fail("Invalid upload session ID");
  const std::string* upload_url = string_member(document, "uploadUrl");
  if (upload_url == nullptr) return fail("Missing upload URL");
  auto chunk_url = check_upload_url(*upload_url, app, *id, UploadUrlKind::kChunk);
  if (!chunk_url) return fail(chunk_url.error());
  const std::string* complete_url = string_member(document, "completeUrl");
  if (complete_url == nullptr) return fail("Missing completion URL");
  auto completion = check_upload_url(*complete_url, app, *id, UploadUrlKind::kCompletion);
  if (!completion) return fail(completion.error());
  auto max_chunk = unsigned_member(document, "maxChunkBytes");
  if (!max_chunk || *max_chunk == 0) return fail("Invalid upload chunk limit");
  auto offset = unsigned_member(document, "offset");
  // An offset equal to the size is allowed; send_chunks then sends nothing and the upload goes
  // straight to completion.
  if (!offset || *offset > bundle.size) return fail("The upload has an invalid byte offset");
  const std::string* expected = string_member(document, "expectedSha256");
  if (!total_matches(document, bundle.size) || expected == nullptr || *expected != bundle.sha256) {
    return fail("The upload session doesn't match this bundle");
  }
  session.upload_url = chunk_url->href();
  session.complete_url = completion->href();
  session.max_chunk = *max_chunk;
  session.offset = *offset;
  session.document = std::move(document);
  return session;
}

// Asks the platform where a saved session stands. Nothing when the session is gone (404 or
// 410), in which case the checkpoint has been removed.
Result<std::optional<nlohmann::json>> resume_session(const nlohmann::json& checkpoint,
                                                     const StoredApp& app,
                                                     const BundleInfo& bundle,
                                                     const Client& client, const Header& auth,
                                                     const StoragePaths& paths,
                                                     const std::string& name) {
  // The checkpoint is matched to this bundle and its URL rechecked before any request, so a
  // checkpoint that doesn't fit sends nothing.
  const std::string* expected = string_member(checkpoint, "expectedSha256");
  if (!total_matches(checkpoint, bundle.size) || expected == nullptr ||
      *expected != bundle.sha256) {
    return fail("The local upload checkpoint doesn't match this bundle");
  }
  const std::string* id = string_member(checkpoint, "uploadId");
  if (id == nullptr || !is_hex(*id, 32)) return fail("Invalid saved upload ID");
  const std::string* saved_url = string_member(checkpoint, "uploadUrl");
  if (saved_url == nullptr) return fail("Missing saved upload URL");
  auto url = check_upload_url(*saved_url, app, *id, UploadUrlKind::kChunk);
  if (!url) return fail(url.error());

  constexpr std::string_view kGone = "gone";
  int status = 0;
  auto reply = gateway_call(client, keyed_request("GET", url->href(), auth),
                            [&](const ResponseHead& head) {
                              status = head.status;
                              std::optional<std::string> refused;
                              // 404 and 410 are refused with a marker text, so below they can be
                              // told apart from every other failure.
                              if (status == 404 || status == 410) {
                                refused = std::string(kGone);
                              } else if (status < 200 || status > 299) {
                                refused = status_message("Upload resume", status);
                              }
                              return refused;
                            });
  // Both the recorded status and the marker text must match, so a failure carrying another message
  // is not taken for a vanished session.
  if (!reply && (status == 404 || status == 410) && reply.error() == kGone) {
    if (auto removed = remove_checkpoint(paths, name); !removed) return fail(removed.error());
    return std::optional<nlohmann::json>{};
  }
  if (!reply) return fail(reply.error());
  auto document = parse_json_body(reply->body);
  if (!document) return fail("Upload resume didn't return valid JSON; inspect app info before retrying");
  if (document->is_object()) {
    // The addresses we already checked and saved stay the ones we use.
    auto saved = [&](const char* member) -> nlohmann::json {
      // A member missing from the checkpoint becomes JSON null, which validate_session then
      // rejects as a missing URL.
      auto it = checkpoint.find(member);
      return it == checkpoint.end() ? nlohmann::json(nullptr) : *it;
    };
    (*document)["uploadUrl"] = saved("uploadUrl");
    (*document)["completeUrl"] = saved("completeUrl");
  }
  return std::optional<nlohmann::json>(std::move(*document));
}

// Each pass reads the next chunk with pread at its absolute offset, so the descriptor's position
// doesn't matter. It PATCHes the chunk with its starting offset and advances only once the
// platform echoes the new end.
Result<void> send_chunks(const Session& session, const BundleInfo& bundle, int fd,
                         const Client& client, const Header& auth,
                         const UploadProgress& progress) {
  std::uint64_t offset = session.offset;
  std::string chunk;
  while (offset < bundle.size) {
    // A chunk is the smallest of the bytes left, the session limit and kMaxChunkBytes: a 10 MiB
    // bundle from offset 0 with an 8 MiB limit goes as 4, 4 and 2 MiB.
    std::uint64_t length = std::min({bundle.size - offset, session.max_chunk, kMaxChunkBytes});
    chunk.resize(length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, chunk.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte read means the file ended before bundle.size, and it fails like a read error.
      if (n <= 0) return fail("Couldn't read an upload chunk");
      got += static_cast<size_t>(n);
    }
    Request request = keyed_request("PATCH", session.upload_url, auth);
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.headers.push_back({"Upload-Offset", std::to_string(offset)});
    request.body = chunk;
    const std::string confirmed = std::to_string(offset + length);
    auto reply = gateway_call(client, request, [&](const ResponseHead& head) {
      std::optional<std::string> refused;
      const std::string* echoed = find_header(head.headers, "Upload-Offset");
      // Only status 204 with an Upload-Offset header equal, as text, to offset plus length counts;
      // after a first 4 MiB chunk, a 204 echoing "0" is refused.
      if (head.status != 204 || echoed == nullptr || *echoed != confirmed) {
        refused = std::string(kChunkNotConfirmed);
      }
      return refused;
    });
    if (!reply) return fail(reply.error());
    offset += length;
    // Progress carries the confirmed end, so it never runs ahead of what the platform
    // acknowledged.
    if (progress) progress(offset);
  }
  return {};
}

}  // namespace

// Hashing the base URL, app ID and bundle digest gives one name per app and bundle, so the same
// bundle sent again to the same app finds its earlier session.
std::string checkpoint_name(const StoredApp& app, const BundleInfo& bundle) {
  return sha256_hex(app.base_url + "|" + app.app_id + "|" + bundle.sha256);
}

Result<nlohmann::json> upload_bundle(const BundleInfo& bundle, const StoredApp& app,
                                     const Client& client, bool chunks, const StoragePaths& paths,
                                     const UploadProgress& progress) {
  // Works on a duplicated handle that must rewind to the start, or the upload fails before any
  // request.
  auto handle = duplicate_response_handle(bundle.work.file());
  if (!handle) return fail(handle.error());
  if (::lseek(handle->get(), 0, SEEK_SET) != 0) return fail("Couldn't read the bundle");
  auto auth = bearer_authorization(app);
  if (!auth) return fail(auth.error());
  const std::string hosting = app.control + "/hosting";

  // --chunks forces the session path even for a small bundle; a bundle over 90 MiB always takes
  // it.
  if (!chunks && bundle.size <= kSingleRequestMaxBytes) {
    Request request = keyed_request("POST", hosting, *auth);
    request.headers.push_back({"Content-Type", "application/zip"});
    request.body = FileBody{handle->get(), 0, bundle.size};
    auto reply = call_step(client, request, "Publication");
    // Progress is reported once, with the full size, and only after the reply succeeded.
    if (reply && progress) progress(bundle.size);
    return reply;
  }

  const std::string name = checkpoint_name(app, bundle);
  auto checkpoint = read_checkpoint(paths, name);
  if (!checkpoint) return fail(checkpoint.error());
  std::optional<nlohmann::json> document;
  // resume_session yields an empty optional when the saved session is gone, which falls through to
  // creating a new session.
  if (*checkpoint) {
    auto resumed = resume_session(**checkpoint, app, bundle, client, *auth, paths, name);
    if (!resumed) return fail(resumed.error());
    document = std::move(*resumed);
  }
  if (!document) {
    Request request = keyed_request("POST", hosting + "/uploads", *auth);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = nlohmann::json{{"sha256", bundle.sha256}, {"totalBytes", bundle.size}}.dump();
    auto created = call_step(client, request, "Upload initialization");
    if (!created) return fail(created.error());
    document = std::move(*created);
  }

  auto session = validate_session(std::move(*document), app, bundle);
  if (!session) return fail(session.error());
  // The checkpoint is saved before any chunk is sent, so an interrupted run can resume this
  // session.
  if (auto saved = write_checkpoint(paths, name, session->document); !saved) {
    return fail(saved.error());
  }
  // A resumed session starts the progress at the byte the platform already holds.
  if (progress) progress(session->offset);
  if (auto sent = send_chunks(*session, bundle, handle->get(), client, *auth, progress); !sent) {
    return fail(sent.error());
  }
  // The completion reply is returned unchecked; run_app_publish judges it with
  // publication_confirmed.
  return call_step(client, keyed_request("POST", session->complete_url, *auth), "Upload completion");
}

// Requires an object whose "app" holds this app's appId and whose "drovane" holds a boolean
// "active" set to true and a 64-hex "selector"; anything else gives false.
bool publication_confirmed(const nlohmann::json& reply, const StoredApp& app) {
  if (!reply.is_object()) return false;
  auto app_it = reply.find("app");
  auto drovane = reply.find("drovane");
  if (app_it == reply.end() || drovane == reply.end()) return false;
  const std::string* id = string_member(*app_it, "appId");
  const std::string* selector = string_member(*drovane, "selector");
  if (!drovane->is_object()) return false;
  auto active = drovane->find("active");
  return id != nullptr && *id == app.app_id && active != drovane->end() && active->is_boolean() &&
         active->get<bool>() && selector != nullptr && is_hex(*selector, 64);
}

}  // namespace keplux
