// Recovery records kept in the data directory: reserved private response files (creation
// replies, lifetime-change requests, captured API responses, publication bundles), pending
// creation markers per session context, and resumable-upload checkpoints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "store/private_file.h"
#include "store/storage_paths.h"

namespace keplux {

// --- Response files: `PREFIX-ID.json`, created exclusively, never shared between runs. ---

enum class ResponseFileKind {
  CreationResponse,  // creation-response-ID.json
  LifecycleRequest,  // lifecycle-request-ID.json
  RequestResponse,   // request-response-ID.json
  PublishBundle,     // publish-bundle-ID.json (a ZIP archive, despite the name)
};

// The file-name prefix of a kind, e.g. "request-response".
std::string_view response_file_prefix(ResponseFileKind kind);

// A new, empty private file in the data directory, open for reading and writing.
Result<ReservedFile> reserve_response_file(const StoragePaths& paths, ResponseFileKind kind);

// Replaces the file's whole content durably.
Result<void> write_response_file(const UniqueFd& file, std::string_view bytes);

// A second, close-on-exec handle to the same open file (shares its offset).
Result<UniqueFd> duplicate_response_handle(const UniqueFd& file);

// Deletes the file; one that is already gone counts as deleted.
Result<void> remove_response_file(const ReservedFile& file);

// The first content of a creation response record, compact:
// {"request":"URL","status":"prepared"}
std::string creation_request_record(std::string_view request_url);

// --- Pending creation markers: `pending-app-CONTEXT.json`; only their presence matters. ---

// The two stages of a marker, members in ascending key order.
nlohmann::json pending_marker_creating();
nlohmann::json pending_marker_saved(std::string_view app_id, std::string_view base_url);

// Whether the context's marker exists; an unsafe or unparseable marker is an error.
Result<bool> pending_marker_present(const StoragePaths& paths, std::string_view context);
Result<void> write_pending_marker(const StoragePaths& paths, std::string_view context,
                                  const nlohmann::json& marker);
Result<void> clear_pending_marker(const StoragePaths& paths, std::string_view context);

// --- Upload checkpoints: `publish-upload-CHECKPOINT.json`, CHECKPOINT being 64 hex digits. ---

Result<std::optional<nlohmann::json>> read_checkpoint(const StoragePaths& paths,
                                                      std::string_view checkpoint);
Result<void> write_checkpoint(const StoragePaths& paths, std::string_view checkpoint,
                              const nlohmann::json& document);
// Refuses (and keeps) a checkpoint that is unsafe or not JSON; a missing one is success.
Result<void> remove_checkpoint(const StoragePaths& paths, std::string_view checkpoint);

}  // namespace keplux
