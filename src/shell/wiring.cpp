#include "shell/wiring.h"

#include <mutex>

#include "artist/artist.h"
#include "bounces/audio.h"
#include "bounces/folders.h"
#include "bounces/scan.h"
#include "catalog/catalog.h"
#include "content/schema.h"
#include "game/quests.h"
#include "game/state.h"
#include "library/extensions.h"
#include "progress/campaigns.h"
#include "progress/progress.h"
#include "sessions/livetime.h"
#include "sessions/record.h"
#include "sessions/save.h"
#include "sessions/savetime.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::shell {

void wire_library() {
  // Later calls change nothing: a scan thread may be reading what the first one handed in.
  static std::once_flag once;
  std::call_once(once, [] {
    library::Extensions e;
    // The open sequence, in the order the steps first ran on existing installs; a new subsystem's
    // step goes at the end.
    e.schema = {
        {"library", &library::migrate_base},
        {"artist", &artist::migrate},
        {"quests", &game::migrate},
        {"bounces", &bounces::migrate},
        {"soundcloud", &soundcloud::migrate},
        {"live time", &livetime::migrate},
        {"content", &content::migrate},
        {"campaigns", &campaigns::migrate},
        {"row ids", &progress::migrate_row_ids},
        {"catalog", &catalog::migrate},
        // A repair, not a schema step: the program starts without it.
        {"session split", &sessions::split_long_sessions, true},
        {"song columns", &library::migrate_song_columns},
    };
    // Inside the scan's transaction: saves are logged once every set row stands.
    e.in_scan = {&sessions::log_saves};
    // After the scan's commit, in this order: studio time from the saves, then the bounce scan and
    // its analysis.
    e.after_scan = {&savetime::after_scan, &bounces::after_scan};
    // The export folders are watched beside the roots; an exported audio file asks for a scan.
    e.watched = {{&bounces::bounce_dirs, &bounces::is_audio}};
    library::extend(std::move(e));
    // The summary in the companion file carries the game's figures; the game room uses artist.
    artist::set_game_fields(&game::phone_fields);
  });
}

}  // namespace keldrin::shell
