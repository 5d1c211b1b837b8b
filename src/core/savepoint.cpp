#include "core/savepoint.h"

#include <cstdio>

namespace keldrin::db {

// One name serves every level: SQLite releases or rolls back to the innermost savepoint of a name.
Result<Savepoint> Savepoint::begin(Connection& c) {
  if (auto r = c.exec("SAVEPOINT keldrin_sp"); !r) return fail(r.error());
  return Savepoint(&c);
}

Savepoint::~Savepoint() {
  if (!conn_) return;
  if (auto r = conn_->exec("ROLLBACK TO keldrin_sp"); !r) std::fprintf(stderr, "rollback: %s\n", r.error().c_str());
  if (auto r = conn_->exec("RELEASE keldrin_sp"); !r) std::fprintf(stderr, "release: %s\n", r.error().c_str());
}

Status Savepoint::release() {
  if (!conn_) return fail("savepoint already finished");
  auto r = conn_->exec("RELEASE keldrin_sp");
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace keldrin::db
