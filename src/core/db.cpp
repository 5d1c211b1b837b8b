/*
 * Wraps SQLite handles in owning types and turns its result codes into Status and Result texts. A
 * Connection prepares Statements, which are bound, stepped and then finalized on destruction;
 * Transaction brackets such work with BEGIN and either COMMIT or ROLLBACK. A Transaction keeps a
 * plain pointer to its Connection, which must therefore stay in place and outlive it.
 */
#include "core/db.h"

#include <cstdio>

namespace keldrin::db {

std::string error_text(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // The connection's message is used only if its latest error code is still `rc`; otherwise it may
  // describe another call, and the general text for the code is used.
  if (msg && *msg && sqlite3_extended_errcode(db) == rc) return msg;
  return sqlite3_errstr(rc);
}

namespace {
Status check(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(error_text(db, rc));
}
}  // namespace

Status Statement::bind(int i, std::nullptr_t) { return check(db_, sqlite3_bind_null(stmt_, i)); }
Status Statement::bind(int i, std::int64_t v) { return check(db_, sqlite3_bind_int64(stmt_, i, v)); }
Status Statement::bind(int i, double v) { return check(db_, sqlite3_bind_double(stmt_, i, v)); }
Status Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go right after the
  // call.
  return check(db_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_, rc));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

std::string Statement::text(int c) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  // The text must be fetched before its byte count, since the fetch may convert the value. Using
  // the count keeps embedded zero bytes.
  return p ? std::string(p, sqlite3_column_bytes(stmt_, c)) : std::string();
}

Connection::~Connection() {
  // The v2 close also accepts a connection with live statements and frees it once the last is
  // finalized.
  if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even on failure; its message has to be copied before the
    // close.
    std::string text = error_text(db, rc);
    sqlite3_close_v2(db);
    return fail(text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string text = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return fail(text);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Compiles only the first statement of `sql`; batches go through exec.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(error_text(db_, rc));
  }
  return Statement(st, db_);
}

Result<bool> Connection::has_column(std::string_view table, std::string_view column) {
  auto r = query_int("SELECT 1 FROM pragma_table_info(?1) WHERE name=?2", table, column);
  if (!r) return fail(r.error());
  return r->has_value();
}

Result<Transaction> Transaction::begin(Connection& c) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return fail(r.error());
  return Transaction(&c);
}

Result<Transaction> Transaction::begin_immediate(Connection& c) {
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
  if (conn_ && conn_->in_transaction()) {
    if (auto r = conn_->exec("ROLLBACK"); !r) std::fprintf(stderr, "rollback: %s\n", r.error().c_str());
  }
}

Status Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  auto r = conn_->exec("COMMIT");
  // Forgotten only on success: after a failed COMMIT, such as a busy database, the caller may try
  // again or leave the rollback to the destructor.
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace keldrin::db
