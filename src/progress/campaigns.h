#pragma once
#include "core/db.h"

namespace keldrin::campaigns {

// Creates the campaign and speedrun tables and the release columns of songs when missing.
Status migrate(db::Connection& c);

}  // namespace keldrin::campaigns
