/*
 * Names and manages the recovery files in the data directory. Response files are reserved,
 * written, duplicated and removed through the private-file helpers. Pending markers and upload
 * checkpoints are JSON documents whose names are built from a validated context or a 64-hex-digit
 * ID. They are read and replaced through read_private_json and replace_private_json, and removed
 * with unlinkat after a presence check. A name that fails validation returns its error before any
 * file is touched.
 */
#include "store/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/private_json.h"
#include "store/session_context.h"

namespace keplux {

namespace {

Result<std::string> marker_name(std::string_view context) {
  // The same character rule as the session files, so a context can't leave the directory.
  auto check = session_file_name(context, ".json");
  if (!check) return fail(check.error());
  // session_file_name only validates here; the marker name is built on its own, e.g. context "abc"
  // gives pending-app-abc.json.
  return "pending-app-" + std::string(context) + ".json";
}

Result<std::string> checkpoint_name(std::string_view checkpoint) {
  // ok starts false for any length other than 64, and the loop can only keep it false, so every
  // character must also be a hex digit in either case.
  bool ok = checkpoint.size() == 64;
  for (char c : checkpoint) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) return fail("Invalid local upload checkpoint ID");
  return "publish-upload-" + std::string(checkpoint) + ".json";
}

enum class Presence { Absent, Present, Unknown };

// Whether something is reachable at the name, following links.
Presence presence(const PrivateDir& dir, const std::string& name) {
  struct stat st {};
  // With flags 0, fstatat follows a symbolic link, so a dangling link reads as Absent. Any error
  // other than ENOENT is Unknown rather than assumed absent.
  if (::fstatat(dir.fd(), name.c_str(), &st, 0) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

}  // namespace

std::string_view response_file_prefix(ResponseFileKind kind) {
  switch (kind) {
    case ResponseFileKind::CreationResponse: return "creation-response";
    case ResponseFileKind::LifecycleRequest: return "lifecycle-request";
    case ResponseFileKind::RequestResponse: return "request-response";
    case ResponseFileKind::PublishBundle: return "publish-bundle";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "request-response";
}

Result<ReservedFile> reserve_response_file(const StoragePaths& paths, ResponseFileKind kind) {
  return reserve_private_file(paths.data, response_file_prefix(kind));
}

Result<void> write_response_file(const UniqueFd& file, std::string_view bytes) {
  return write_private_file(file, bytes);
}

Result<UniqueFd> duplicate_response_handle(const UniqueFd& file) {
  // An empty handle skips fcntl and takes the same error path as a failed duplicate. The new
  // descriptor is the lowest free one and has close-on-exec set.
  int fd = file ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) return fail("Couldn't open the private working file");
  return UniqueFd(fd);
}

Result<void> remove_response_file(const ReservedFile& file) {
  return remove_private_file(file.dir, file.name);
}

std::string creation_request_record(std::string_view request_url) {
  // ordered_json keeps "request" before "status". An indent of -1 gives one compact line with no
  // final line feed.
  nlohmann::ordered_json record = {{"request", std::string(request_url)}, {"status", "prepared"}};
  // URLs we build are ASCII; replace rather than throw should one ever not be.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json pending_marker_creating() { return {{"status", "creating"}}; }

nlohmann::json pending_marker_saved(std::string_view app_id, std::string_view base_url) {
  return {{"appId", std::string(app_id)}, {"baseUrl", std::string(base_url)}, {"status", "saved"}};
}

Result<bool> pending_marker_present(const StoragePaths& paths, std::string_view context) {
  auto name = marker_name(context);
  if (!name) return fail(name.error());
  auto marker = read_private_json(paths.data, *name);
  if (!marker) return fail(marker.error());
  // A missing file gives success with false. The parsed content is never inspected, so any valid
  // JSON counts as present.
  return marker->has_value();
}

Result<void> write_pending_marker(const StoragePaths& paths, std::string_view context,
                                  const nlohmann::json& marker) {
  auto name = marker_name(context);
  if (!name) return fail(name.error());
  return replace_private_json(paths.data, *name, marker);
}

Result<void> clear_pending_marker(const StoragePaths& paths, std::string_view context) {
  auto name = marker_name(context);
  if (!name) return fail(name.error());
  // Checking first turns an already-missing marker into success and a stat failure into its own
  // error.
  switch (presence(paths.data, *name)) {
    case Presence::Absent: return {};
    case Presence::Unknown: return fail("Couldn't inspect pending creation");
    case Presence::Present: break;
  }
  // With flags 0, unlinkat removes the name itself, even when it is a symbolic link. ENOENT still
  // counts as success if the file vanished after the check.
  if (::unlinkat(paths.data.fd(), name->c_str(), 0) != 0 && errno != ENOENT) {
    return fail("Couldn't clear pending app creation");
  }
  return {};
}

Result<std::optional<nlohmann::json>> read_checkpoint(const StoragePaths& paths,
                                                      std::string_view checkpoint) {
  auto name = checkpoint_name(checkpoint);
  if (!name) return fail(name.error());
  return read_private_json(paths.data, *name);
}

Result<void> write_checkpoint(const StoragePaths& paths, std::string_view checkpoint,
                              const nlohmann::json& document) {
  auto name = checkpoint_name(checkpoint);
  if (!name) return fail(name.error());
  return replace_private_json(paths.data, *name, document);
}

Result<void> remove_checkpoint(const StoragePaths& paths, std::string_view checkpoint) {
  // Reading first applies the private-file checks and JSON parsing, so an unsafe or unparseable
  // checkpoint returns its error and stays on disk. The read also validates the ID, so the next
  // checkpoint_name call cannot fail.
  auto existing = read_checkpoint(paths, checkpoint);
  if (!existing) return fail(existing.error());
  auto name = checkpoint_name(checkpoint);
  if (!name) return fail(name.error());
  // The file may have gone since the read, so absence here is still success.
  switch (presence(paths.data, *name)) {
    case Presence::Absent: return {};
    case Presence::Unknown: return fail("Couldn't inspect upload checkpoint");
    case Presence::Present: break;
  }
  if (::unlinkat(paths.data.fd(), name->c_str(), 0) != 0 && errno != ENOENT) {
    return fail("Couldn't remove upload checkpoint");
  }
  return {};
}

}  // namespace keplux
