#pragma once
#include "core/db.h"

namespace keldrin::soundcloud {

// Adds the SoundCloud columns of songs when missing and cuts the query off stored track links.
Status migrate(db::Connection& c);

}  // namespace keldrin::soundcloud
