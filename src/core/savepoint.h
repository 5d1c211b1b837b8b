#pragma once
#include <utility>

#include "core/db.h"
#include "core/result.h"

namespace keldrin::db {

// A savepoint that rolls back to where it began, and is released, unless released first. It
// nests inside a caller's transaction (or another savepoint) and works as a transaction alone.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& c);
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Status release();

 private:
  explicit Savepoint(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace keldrin::db
