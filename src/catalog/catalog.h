#pragma once
#include "core/db.h"

namespace keldrin::catalog {

// Creates the catalog tables and the pitch_link column of songs when missing.
Status migrate(db::Connection& c);

}  // namespace keldrin::catalog
