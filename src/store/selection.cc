/*
 * Stores the app selected for one session context as a small versioned JSON document in the
 * sessions directory. read_selection maps the context to CONTEXT.json, accepts only version-1
 * objects and treats a missing file, a missing app or a null app as no selection. write_selection
 * replaces the whole document. clear_selection takes the session lock, reads through
 * read_selection so a malformed file blocks removal, then unlinks and syncs the directory.
 */
#include "store/selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "store/private_file.h"
#include "store/private_json.h"
#include "store/private_lock.h"
#include "store/session_context.h"

namespace keplux {

Result<std::optional<std::string>> read_selection(const StoragePaths& paths,
                                                  std::string_view context) {
  auto name = session_file_name(context, ".json");
  if (!name) return fail(name.error());
  auto document = read_private_json(paths.sessions, *name);
  if (!document) return fail(document.error());
  // No file at all is no selection, not an error.
  if (!*document) return std::optional<std::string>();

  const nlohmann::json& selection = **document;
  if (!selection.is_object() || !selection.contains("version") ||
      !is_version_one(selection["version"])) {
    return fail("Unrecognized session format; it was not overwritten");
  }
  if (!selection.contains("app") || selection["app"].is_null()) return std::optional<std::string>();
  if (!selection["app"].is_string()) return fail("The session selection is invalid");
  return std::optional<std::string>(selection["app"].get<std::string>());
}

Result<void> write_selection(const StoragePaths& paths, std::string_view context,
                             std::string_view selection_key) {
  auto name = session_file_name(context, ".json");
  if (!name) return fail(name.error());
  nlohmann::json selection = {{"app", std::string(selection_key)}, {"version", 1}};
  return replace_private_json(paths.sessions, *name, selection);
}

Result<void> clear_selection(const StoragePaths& paths, std::string_view context) {
  auto lock = lock_session(paths, context);
  if (!lock) return fail(lock.error());

  auto selected = read_selection(paths, context);
  if (!selected) return fail(selected.error());
  if (!*selected) return {};

  auto name = session_file_name(context, ".json");
  if (!name) return fail(name.error());
  // ENOENT counts as success: write_selection takes no lock, so the file can change between the
  // read and the unlink.
  if (::unlinkat(paths.sessions.fd(), name->c_str(), 0) != 0 && errno != ENOENT) {
    return fail("Couldn't clear this session's selection");
  }
  // The directory is synced so that the removal itself reaches disk.
  if (!sync_directory(paths.sessions.fd())) {
    return fail("Selection was cleared but couldn't be synced to disk");
  }
  return {};
}

}  // namespace keplux
