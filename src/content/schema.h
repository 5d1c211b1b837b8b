#pragma once
#include "core/db.h"

namespace keldrin::content {

// Creates the content tables and indexes, adds the later columns when missing and, on the start
// that adds dm_keyword, fills it from the captions written so far.
Status migrate(db::Connection& c);

}  // namespace keldrin::content
