/*
 * Wraps SQLite calls so each failure comes back as a Result with a fixed message instead of an
 * SQLite code. Database opens the file and prepares statements. Statement binds parameters, steps
 * and reads columns, and holds any bind error until the next step.
 */
#include "sqlite_db.h"

namespace keplux::devgw {
namespace {

constexpr char kStoreFailure[] = "The gateway's state database failed";

}  // namespace

Statement& Statement::bind(int index, int64_t value) {
  // bind_failed_ is sticky: once any bind fails, every later step fails without running the
  // statement.
  bind_failed_ |= sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  bind_failed_ |= sqlite3_bind_text(stmt_, index, text.data(), int(text.size()),
                                    SQLITE_TRANSIENT) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  bind_failed_ |= sqlite3_bind_blob(stmt_, index, bytes.data(), int(bytes.size()),
                                    SQLITE_TRANSIENT) != SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int index, std::optional<int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  bind_failed_ |= sqlite3_bind_null(stmt_, index) != SQLITE_OK;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_failed_) return fail(kStoreFailure);
  int rc = sqlite3_step(stmt_);
  // Both a row and done count as success; every other return code is a failure.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(kStoreFailure);
}

Result<void> Statement::run() {
  // run steps only once, so for a statement that yields rows, only the first row is produced.
  Result<bool> r = step();
  if (!r) return fail(r.error());
  return {};
}

int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::optional<int64_t> Statement::column_optional_int(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  // Reading through the blob accessor returns the stored bytes of TEXT and BLOB columns alike,
  // embedded zero bytes included. NULL and empty values both give an empty string.
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!data || size <= 0) return "";
  return std::string(static_cast<const char*>(data), size_t(size));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed before
    // returning.
    sqlite3_close(db);
    return fail("Couldn't open the gateway's state database at " + path);
  }
  // Waits on a locked database are retried for up to 5000 ms before a call reports busy.
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; exec is the way to run several at once.
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(kStoreFailure);
  }
  return Statement(db_, stmt);
}

Result<void> Database::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(kStoreFailure);
  return {};
}

}  // namespace keplux::devgw
