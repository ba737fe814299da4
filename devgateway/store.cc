/*
 * Keeps the gateway's state in one SQLite database: apps, idempotency replies, uploads, messages
 * and key-value pairs. Each method takes a recursive mutex, so calls from different threads run
 * one at a time, and a transaction body may call other Store methods on the same thread. App rows
 * are also cached in a map behind a separate shared mutex. Each method that writes the apps table
 * drops that app's cached copy, so the next find_app reads the row again. Every failure comes back
 * as a Result rather than an exception.
 */
#include "store.h"

namespace keplux::devgw {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Past this many apps in memory the cache starts again empty; a gateway for local work holds
// far fewer.
constexpr size_t kMaxCachedApps = 4096;

// Every CREATE uses IF NOT EXISTS, so running the schema on each open leaves an existing database
// and its rows untouched.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS apps (
  app_id TEXT PRIMARY KEY,
  key_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  revision INTEGER NOT NULL,
  selector TEXT,
  site_bytes INTEGER NOT NULL DEFAULT 0,
  site_files INTEGER NOT NULL DEFAULT 0,
  published_at INTEGER
);
CREATE TABLE IF NOT EXISTS idempotency (
  app_id TEXT NOT NULL,
  idem_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  status INTEGER NOT NULL,
  body TEXT NOT NULL,
  etag TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, idem_key)
);
CREATE TABLE IF NOT EXISTS uploads (
  upload_id TEXT PRIMARY KEY,
  app_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  total_bytes INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  max_chunk INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app_id TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_app ON messages (app_id, id);
CREATE TABLE IF NOT EXISTS kv (
  app_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, key)
);
)sql";

// The column order here matches the indices that read_app reads.
constexpr char kAppColumns[] =
    "app_id, key_digest, created_at, expires_at, revision, selector, site_bytes, site_files, "
    "published_at";

// key_digest is written as a blob and read back as raw bytes by column_text. Optional columns come
// back as nullopt for SQL NULL.
AppRecord read_app(const Statement& s) {
  AppRecord app;
  app.app_id = s.column_text(0);
  app.key_digest = s.column_text(1);
  app.created_at = s.column_int(2);
  app.expires_at = s.column_optional_int(3);
  app.revision = s.column_int(4);
  app.selector = s.column_optional_text(5);
  app.site_bytes = s.column_int(6);
  app.site_files = s.column_int(7);
  app.published_at = s.column_optional_int(8);
  return app;
}

UploadRecord read_upload(const Statement& s) {
  UploadRecord u;
  u.upload_id = s.column_text(0);
  u.app_id = s.column_text(1);
  u.sha256 = s.column_text(2);
  u.total_bytes = s.column_int(3);
  u.offset = s.column_int(4);
  u.max_chunk = s.column_int(5);
  u.state = s.column_text(6);
  u.created_at = s.column_int(7);
  return u;
}

// Steps through every row and collects the first column's text.
Result<std::vector<std::string>> first_column_texts(Statement& s) {
  std::vector<std::string> out;
  while (true) {
    Result<bool> row = s.step();
    // A failed step ends the walk and discards the rows collected so far.
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(s.column_text(0));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& file) {
  Result<Database> db = Database::open(file);
  if (!db) return fail(db.error());
  // Every acknowledged change must survive a crash: an upload offset that was confirmed to a
  // client is a promise about bytes on disk.
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;",
                          "PRAGMA foreign_keys=ON;", kSchema}) {
    Result<void> r = db->exec(sql);
    if (!r) return fail("Couldn't prepare the gateway's state database at " + file);
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

// mutex_ is recursive, so fn may call other Store methods on the same thread. While depth_ is
// above zero those calls join the outer transaction instead of beginning their own. A failed fn is
// rolled back and its error returned; a failed COMMIT is rolled back too.
Result<void> Store::transaction(const std::function<Result<void>()>& fn) {
  Lock lock(mutex_);
  if (depth_ > 0) return fn();
  // IMMEDIATE takes the write lock at BEGIN, so a conflict shows up as a failure here rather than
  // partway through fn.
  Result<void> begin = db_.exec("BEGIN IMMEDIATE;");
  if (!begin) return begin;
  ++depth_;
  Result<void> r = fn();
  --depth_;
  if (!r) {
    (void)db_.exec("ROLLBACK;");
    return r;
  }
  Result<void> commit = db_.exec("COMMIT;");
  if (!commit) (void)db_.exec("ROLLBACK;");
  return commit;
}

// Returns column 0 of the first row, or 0 when there is none. Parameter 1 is bound only for a
// non-empty app_id, which lets count_apps pass "" for a query that has no parameter.
Result<int64_t> Store::scalar(std::string_view sql, std::string_view app_id) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(sql);
  if (!s) return fail(s.error());
  if (!app_id.empty()) s->bind(1, app_id);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  return *row ? s->column_int(0) : 0;
}

Result<int64_t> Store::count_apps() { return scalar("SELECT COUNT(*) FROM apps", ""); }

// Only the creation columns are written; selector, the site figures and published_at take their
// schema defaults of NULL or 0.
Result<void> Store::insert_app(const AppRecord& app) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "INSERT INTO apps (app_id, key_digest, created_at, expires_at, revision) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!s) return fail(s.error());
  s->bind(1, app.app_id).bind_blob(2, app.key_digest).bind(3, app.created_at);
  s->bind(4, app.expires_at).bind(5, app.revision);
  Result<void> r = s->run();
  // The cached record is dropped whether or not the insert succeeded.
  forget_app(app.app_id);
  return r;
}

void Store::forget_app(std::string_view app_id) {
  // Writers take cache_mutex_ exclusively and find_cached_app takes it shared, so cached reads
  // never wait on mutex_.
  std::unique_lock cache(cache_mutex_);
  apps_.erase(std::string(app_id));
}

std::optional<AppRecord> Store::find_cached_app(std::string_view app_id) {
  std::shared_lock cache(cache_mutex_);
  auto found = apps_.find(std::string(app_id));
  if (found == apps_.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<AppRecord>> Store::find_app(std::string_view app_id) {
  // A cached hit returns without taking mutex_ or touching the database.
  if (std::optional<AppRecord> cached = find_cached_app(app_id)) return cached;
  Lock lock(mutex_);
  Result<Statement> s =
      db_.prepare(std::string("SELECT ") + kAppColumns + " FROM apps WHERE app_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, app_id);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<AppRecord>();
  AppRecord app = read_app(*s);
  if (depth_ == 0) {  // inside a transaction the row may not be committed yet
    std::unique_lock cache(cache_mutex_);
    // Once the map holds kMaxCachedApps entries it is emptied entirely rather than evicting a
    // single entry.
    if (apps_.size() >= kMaxCachedApps) apps_.clear();
    apps_.insert_or_assign(app.app_id, app);
  }
  return std::optional<AppRecord>(std::move(app));
}

Result<void> Store::set_lifetime(std::string_view app_id, std::optional<int64_t> expires_at,
                                 int64_t revision) {
  Lock lock(mutex_);
  Result<Statement> s =
      db_.prepare("UPDATE apps SET expires_at = ?2, revision = ?3 WHERE app_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, expires_at).bind(3, revision);
  Result<void> r = s->run();
  // Any update to an apps row drops its cached copy, so the next find_app reads the new values.
  forget_app(app_id);
  return r;
}

Result<void> Store::set_publication(std::string_view app_id, std::string_view selector,
                                    int64_t bytes, int64_t files, int64_t published_at) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "UPDATE apps SET selector = ?2, site_bytes = ?3, site_files = ?4, published_at = ?5 "
      "WHERE app_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, selector).bind(3, bytes).bind(4, files).bind(5, published_at);
  Result<void> r = s->run();
  forget_app(app_id);
  return r;
}

Result<std::optional<IdempotencyRecord>> Store::find_idempotency(std::string_view app_id,
                                                                 std::string_view key) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "SELECT fingerprint, status, body, etag FROM idempotency WHERE app_id = ?1 AND idem_key = ?2");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, key);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<IdempotencyRecord>();
  IdempotencyRecord r;
  r.fingerprint = s->column_text(0);
  r.status = int(s->column_int(1));
  r.body = s->column_text(2);
  r.etag = s->column_text(3);
  return std::optional<IdempotencyRecord>(std::move(r));
}

Result<void> Store::save_idempotency(std::string_view app_id, std::string_view key,
                                     const IdempotencyRecord& record, int64_t now,
                                     int64_t forget_before) {
  Lock lock(mutex_);
  // The prune runs on every save and spans all apps: each record created before forget_before is
  // deleted, then the new one is inserted. A second save for the same app and key fails on the
  // primary key.
  Result<Statement> prune = db_.prepare("DELETE FROM idempotency WHERE created_at < ?1");
  if (!prune) return fail(prune.error());
  prune->bind(1, forget_before);
  if (Result<void> r = prune->run(); !r) return r;
  Result<Statement> s = db_.prepare(
      "INSERT INTO idempotency (app_id, idem_key, fingerprint, status, body, etag, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, key).bind(3, record.fingerprint).bind(4, int64_t(record.status));
  s->bind(5, record.body).bind(6, record.etag).bind(7, now);
  return s->run();
}

Result<void> Store::insert_upload(const UploadRecord& u) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "INSERT INTO uploads (upload_id, app_id, sha256, total_bytes, offset, max_chunk, state, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!s) return fail(s.error());
  s->bind(1, u.upload_id).bind(2, u.app_id).bind(3, u.sha256).bind(4, u.total_bytes);
  s->bind(5, u.offset).bind(6, u.max_chunk).bind(7, u.state).bind(8, u.created_at);
  return s->run();
}

Result<std::optional<UploadRecord>> Store::find_upload(std::string_view upload_id) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "SELECT upload_id, app_id, sha256, total_bytes, offset, max_chunk, state, created_at "
      "FROM uploads WHERE upload_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, upload_id);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<UploadRecord>();
  return std::optional<UploadRecord>(read_upload(*s));
}

Result<void> Store::set_upload_offset(std::string_view upload_id, int64_t offset) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare("UPDATE uploads SET offset = ?2 WHERE upload_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, upload_id).bind(2, offset);
  return s->run();
}

Result<void> Store::set_upload_state(std::string_view upload_id, std::string_view state) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare("UPDATE uploads SET state = ?2 WHERE upload_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, upload_id).bind(2, state);
  return s->run();
}

Result<std::vector<std::string>> Store::open_uploads(std::string_view app_id) {
  Lock lock(mutex_);
  // Ties in created_at fall back to rowid, which follows insert order.
  Result<Statement> s = db_.prepare(
      "SELECT upload_id FROM uploads WHERE app_id = ?1 AND state = 'open' "
      "ORDER BY created_at, rowid");
  if (!s) return fail(s.error());
  s->bind(1, app_id);
  return first_column_texts(*s);
}

Result<std::vector<std::string>> Store::stale_uploads(int64_t before) {
  Lock lock(mutex_);
  // Uploads in every state count here, not only open ones.
  Result<Statement> s =
      db_.prepare("SELECT upload_id FROM uploads WHERE created_at < ?1 ORDER BY created_at");
  if (!s) return fail(s.error());
  s->bind(1, before);
  return first_column_texts(*s);
}

Result<void> Store::delete_upload(std::string_view upload_id) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare("DELETE FROM uploads WHERE upload_id = ?1");
  if (!s) return fail(s.error());
  s->bind(1, upload_id);
  return s->run();
}

Result<MessageRecord> Store::add_message(std::string_view app_id, std::string_view text,
                                         int64_t now) {
  Lock lock(mutex_);
  // RETURNING yields the new id as a row on the first step. The second step runs the statement to
  // its end, so an error at that point is still reported.
  Result<Statement> s =
      db_.prepare("INSERT INTO messages (app_id, text, created_at) VALUES (?1, ?2, ?3) "
                  "RETURNING id");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, text).bind(3, now);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  MessageRecord m;
  m.id = s->column_int(0);
  m.text = std::string(text);
  m.created_at = now;
  Result<bool> done = s->step();
  if (!done) return fail(done.error());
  return m;
}

Result<std::vector<MessageRecord>> Store::list_messages(std::string_view app_id) {
  Lock lock(mutex_);
  Result<Statement> s = db_.prepare(
      "SELECT id, text, created_at FROM messages WHERE app_id = ?1 ORDER BY id");
  if (!s) return fail(s.error());
  s->bind(1, app_id);
  std::vector<MessageRecord> out;
  while (true) {
    Result<bool> row = s->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({s->column_int(0), s->column_text(1), s->column_int(2)});
  }
  return out;
}

Result<int64_t> Store::count_messages(std::string_view app_id) {
  return scalar("SELECT COUNT(*) FROM messages WHERE app_id = ?1", app_id);
}

Result<int64_t> Store::message_bytes(std::string_view app_id) {
  // The CAST to BLOB makes LENGTH count bytes instead of characters, so 'é' counts as 2. COALESCE
  // turns the NULL sum over no rows into 0.
  return scalar("SELECT COALESCE(SUM(LENGTH(CAST(text AS BLOB))), 0) FROM messages WHERE app_id = ?1",
                app_id);
}

// put_value and delete_value call this while already holding mutex_, which the recursive lock
// allows.
Result<std::optional<KvRecord>> Store::get_value(std::string_view app_id, std::string_view key) {
  Lock lock(mutex_);
  Result<Statement> s =
      db_.prepare("SELECT key, value, updated_at FROM kv WHERE app_id = ?1 AND key = ?2");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, key);
  Result<bool> row = s->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<KvRecord>();
  return std::optional<KvRecord>(KvRecord{s->column_text(0), s->column_text(1), s->column_int(2)});
}

Result<bool> Store::put_value(std::string_view app_id, std::string_view key,
                              std::string_view value, int64_t now) {
  Lock lock(mutex_);
  // The earlier lookup decides the return value: true when the key is new, false when an existing
  // value is replaced.
  Result<std::optional<KvRecord>> existing = get_value(app_id, key);
  if (!existing) return fail(existing.error());
  // The upsert keeps one row per app and key and refreshes updated_at when it replaces a value.
  Result<Statement> s = db_.prepare(
      "INSERT INTO kv (app_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (app_id, key) DO UPDATE SET value = excluded.value, "
      "updated_at = excluded.updated_at");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, key).bind(3, value).bind(4, now);
  if (Result<void> r = s->run(); !r) return fail(r.error());
  return !existing->has_value();
}

Result<bool> Store::delete_value(std::string_view app_id, std::string_view key) {
  Lock lock(mutex_);
  Result<std::optional<KvRecord>> existing = get_value(app_id, key);
  if (!existing) return fail(existing.error());
  // An absent key returns false without running the delete.
  if (!existing->has_value()) return false;
  Result<Statement> s = db_.prepare("DELETE FROM kv WHERE app_id = ?1 AND key = ?2");
  if (!s) return fail(s.error());
  s->bind(1, app_id).bind(2, key);
  if (Result<void> r = s->run(); !r) return fail(r.error());
  return true;
}

Result<std::vector<std::string>> Store::list_keys(std::string_view app_id) {
  Lock lock(mutex_);
  // Keys come back in SQLite's default binary collation, compared byte by byte.
  Result<Statement> s = db_.prepare("SELECT key FROM kv WHERE app_id = ?1 ORDER BY key");
  if (!s) return fail(s.error());
  s->bind(1, app_id);
  return first_column_texts(*s);
}

Result<int64_t> Store::count_keys(std::string_view app_id) {
  return scalar("SELECT COUNT(*) FROM kv WHERE app_id = ?1", app_id);
}

Result<int64_t> Store::value_bytes(std::string_view app_id) {
  return scalar("SELECT COALESCE(SUM(LENGTH(CAST(value AS BLOB))), 0) FROM kv WHERE app_id = ?1",
                app_id);
}

}  // namespace keplux::devgw
