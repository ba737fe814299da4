// The gateway's durable state in one SQLite file under the data directory: apps (with only a
// digest of each key), lifecycle revisions, idempotency records, publications, upload
// sessions, and the private API's messages and key-value pairs. Safe to call from any thread;
// every call is serialised on one connection, except find_app for an app already read: every
// public request looks its app up, so committed app rows are also kept in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"
#include "sqlite_db.h"

namespace keplux::devgw {

struct AppRecord {
  std::string app_id;
  std::string key_digest;  // 32 raw bytes of SHA-256
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  int64_t revision = 1;
  std::optional<std::string> selector;  // current publication
  int64_t site_bytes = 0;
  int64_t site_files = 0;
  std::optional<int64_t> published_at;
};

struct IdempotencyRecord {
  std::string fingerprint;  // what was asked, so a reused key with another request is caught
  int status = 0;
  std::string body;
  std::string etag;
};

struct UploadRecord {
  std::string upload_id;
  std::string app_id;
  std::string sha256;
  int64_t total_bytes = 0;
  int64_t offset = 0;
  int64_t max_chunk = 0;
  std::string state;  // "open" or "complete"
  int64_t created_at = 0;
};

struct MessageRecord {
  int64_t id = 0;
  std::string text;
  int64_t created_at = 0;
};

struct KvRecord {
  std::string key;
  std::string value;  // JSON text
  int64_t updated_at = 0;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& file);

  // Runs `fn` as one transaction, rolled back when it fails. Store calls made by `fn` join it.
  Result<void> transaction(const std::function<Result<void>()>& fn);

  Result<int64_t> count_apps();
  Result<void> insert_app(const AppRecord& app);
  Result<std::optional<AppRecord>> find_app(std::string_view app_id);
  // The app when it is in memory already; never waits for the database.
  std::optional<AppRecord> find_cached_app(std::string_view app_id);
  Result<void> set_lifetime(std::string_view app_id, std::optional<int64_t> expires_at,
                            int64_t revision);
  Result<void> set_publication(std::string_view app_id, std::string_view selector,
                               int64_t bytes, int64_t files, int64_t published_at);

  Result<std::optional<IdempotencyRecord>> find_idempotency(std::string_view app_id,
                                                            std::string_view key);
  // Also forgets records older than `forget_before`.
  Result<void> save_idempotency(std::string_view app_id, std::string_view key,
                                const IdempotencyRecord& record, int64_t now,
                                int64_t forget_before);

  Result<void> insert_upload(const UploadRecord& upload);
  Result<std::optional<UploadRecord>> find_upload(std::string_view upload_id);
  Result<void> set_upload_offset(std::string_view upload_id, int64_t offset);
  Result<void> set_upload_state(std::string_view upload_id, std::string_view state);
  // Open sessions of the app, oldest first.
  Result<std::vector<std::string>> open_uploads(std::string_view app_id);
  // Open sessions created before `before`; the caller removes their files.
  Result<std::vector<std::string>> stale_uploads(int64_t before);
  Result<void> delete_upload(std::string_view upload_id);

  Result<MessageRecord> add_message(std::string_view app_id, std::string_view text, int64_t now);
  Result<std::vector<MessageRecord>> list_messages(std::string_view app_id);
  Result<int64_t> count_messages(std::string_view app_id);
  Result<int64_t> message_bytes(std::string_view app_id);

  Result<std::optional<KvRecord>> get_value(std::string_view app_id, std::string_view key);
  // True when the key was new.
  Result<bool> put_value(std::string_view app_id, std::string_view key, std::string_view value,
                         int64_t now);
  // True when something was removed.
  Result<bool> delete_value(std::string_view app_id, std::string_view key);
  Result<std::vector<std::string>> list_keys(std::string_view app_id);
  Result<int64_t> count_keys(std::string_view app_id);
  Result<int64_t> value_bytes(std::string_view app_id);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  Result<int64_t> scalar(std::string_view sql, std::string_view app_id);
  // REQUIRES: mutex_ held, after the row changed (it may still be rolled back).
  void forget_app(std::string_view app_id);

  std::recursive_mutex mutex_;
  Database db_;
  int depth_ = 0;

  // Apps as committed. Filled only outside a transaction and under mutex_, and an app leaves
  // it (under mutex_) whenever its row is written, so a reader never finds a row that was
  // replaced or rolled back: a miss waits on mutex_ for the writer to finish.
  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, AppRecord> apps_;
};

}  // namespace keplux::devgw
