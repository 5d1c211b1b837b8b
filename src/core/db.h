#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace keldrin::db {

class Connection;

// One prepared statement. Parameters are 1-based, columns 0-based, as in SQLite.
class Statement {
 public:
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_) {}
  Statement& operator=(Statement&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    db_ = o.db_;
    return *this;
  }
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Status bind(int i, std::nullptr_t);
  Status bind(int i, std::int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Status bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }

  template <class... A>
  Status bind_all(const A&... args) {
    int i = 0;
    Status st;
    ((st = st ? bind(++i, args) : st), ...);
    return st;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  int column_count() const { return sqlite3_column_count(stmt_); }
  int type(int c) const { return sqlite3_column_type(stmt_, c); }
  bool is_null(int c) const { return type(c) == SQLITE_NULL; }
  std::int64_t int64(int c) const { return sqlite3_column_int64(stmt_, c); }
  double real(int c) const { return sqlite3_column_double(stmt_, c); }
  std::string text(int c) const;
  std::optional<std::int64_t> opt_int64(int c) const {
    return is_null(c) ? std::nullopt : std::optional(int64(c));
  }
  std::optional<double> opt_real(int c) const { return is_null(c) ? std::nullopt : std::optional(real(c)); }
  std::optional<std::string> opt_text(int c) const {
    return is_null(c) ? std::nullopt : std::optional(text(c));
  }
  // Strict reads for lenient list queries: none when the value's storage class does not fit.
  std::optional<std::int64_t> strict_int64(int c) const {
    return type(c) == SQLITE_INTEGER ? std::optional(int64(c)) : std::nullopt;
  }
  std::optional<std::string> strict_text(int c) const {
    return type(c) == SQLITE_TEXT ? std::optional(text(c)) : std::nullopt;
  }

  sqlite3_stmt* raw() { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

// The display text of the connection's last failure.
std::string error_text(sqlite3* db, int rc);

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
  }
  Connection(const Connection&) = delete;
  ~Connection();

  // Read-write, create, URI names, no SQLite mutex (callers serialise), extended codes, 5 s busy wait.
  static Result<Connection> open(const std::filesystem::path& path);

  // Runs a batch of statements separated by semicolons.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  template <class... A>
  Status execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return b;
    return st->run();
  }
  // The first column of the first row as an integer; none when there is no row.
  template <class... A>
  Result<std::optional<std::int64_t>> query_int(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::int64_t>{};
    return st->opt_int64(0);
  }
  template <class... A>
  Result<std::optional<std::string>> query_text(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::string>{};
    return st->opt_text(0);
  }
  // Whether `table` has `column` (asked through pragma_table_info).
  Result<bool> has_column(std::string_view table, std::string_view column);

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The error text of a lookup that expected a row and found none.
inline constexpr const char* no_rows = "Query returned no rows";

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c);
  // Takes the write lock before the first read, for a read-then-write that must not interleave
  // with another writer.
  static Result<Transaction> begin_immediate(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace keldrin::db
