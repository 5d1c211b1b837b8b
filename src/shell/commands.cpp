// The command table: every command the pages can call, fixed when the program is built.
//
// Adding a command is one entry below, in the block of its subsystem:
//
//     command<&progress::prog_set_stage>("prog_set_stage", Kind::main, "songId", "stage"),
//
// The handler is an ordinary function declared in its module's header. Its parameters are either
// arguments, read from the page's JSON object under the keys listed after the kind (one key per
// argument parameter, in parameter order, camelCase), or injected values that take no key:
// host::App&, Library& (or std::shared_ptr<Library>), host::Window& (the calling window) and
// Mutex<T>& (a shared state object registered at start-up). Argument types: std::string,
// std::int64_t, double, bool, std::vector of these, Json (any value), JsonObject (an object),
// std::optional of any of them (a missing key or null gives none), or a record with its own
// arg::Reader. It answers void, Status, Result<T> or a plain T: Json, OJson, text,
// numbers, vectors, optionals, or a record with to_json(OJson&, const T&) or, for large
// answers, write_json(std::string&, const T&), which writes its JSON text directly.
//
// Kind::main runs on the main thread, one command at a time in arrival order; Kind::async on the
// asynchronous workers (commands that wait for a native dialog); Kind::blocking on the pool for
// blocking work (files, processes, network), where an exception becomes the call's error text.
#include "shell/commands.h"

#include <cstdlib>
#include <cstring>

#include "artist/artist.h"
#include "bounces/bounces.h"
#include "catalog/catalog.h"
#include "catalog/contacts.h"
#include "catalog/pitches.h"
#include "catalog/read.h"
#include "catalog/share.h"
#include "catalog/state.h"
#include "catalog/writer.h"
#include "community/community.h"
#include "bounces/folders.h"
#include "bounces/handoff.h"
#include "content/backfill.h"
#include "content/hooks.h"
#include "content/intake.h"
#include "content/links.h"
#include "content/match_run.h"
#include "content/metricool.h"
#include "content/plan.h"
#include "content/preview.h"
#include "content/render.h"
#include "content/schedule.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "content/shorts.h"
#include "content/songs.h"
#include "content/state.h"
#include "content/tracker_import.h"
#include "content/videos.h"
#include "content/watch.h"
#include "content/winners.h"
#include "content/writer.h"
#include "game/state.h"
#include "game/xp.h"
#include "library/edit.h"
#include "library/roots.h"
#include "library/scan.h"
#include "library/songs.h"
#include "phone/phone.h"
#include "progress/campaigns.h"
#include "progress/progress.h"
#include "release/release.h"
#include "sessions/ableton.h"
#include "sessions/livetime.h"
#include "sessions/record.h"
#include "shell/setup.h"
#include "shell/updates.h"
#include "shell/windows.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::arg {
// Lets a command handler take a sessions::SessionRec as an ordinary argument under one key, the
// way it takes a string or a number. The specialization has to sit in keldrin::arg, where the
// primary Reader template lives, and has to come before the table below. C++ requires an explicit
// specialization to be declared before the first use that would instantiate the template for that
// type, so moving it under the table would make the program ill-formed.
template <>
struct Reader<sessions::SessionRec> {
  // The field rules stay in the sessions module. This only forwards the value found under the key
  // and hands back the Result as it is, so a record that read_session refuses arrives as an error
  // and not as a half-filled SessionRec. A change to the record's JSON form belongs in
  // read_session, not here.
  static Result<sessions::SessionRec> read(const Json& v) { return sessions::read_session(v); }
};
}  // namespace keldrin::arg

namespace keldrin::shell {

namespace {

// The patch is declared as a JSON object, so anything else is refused before the edit runs.
Status lib_update_song(Library& lib, std::int64_t id, JsonObject patch) {
  // The library:: prefix is needed. This wrapper has the same name, so an unqualified call would
  // find the wrapper itself and not the function that does the edit. By this point the patch is
  // known to be an object: {"a": 1} gets here, while [1], "a" or 3 fails as the arguments are
  // read. Which keys the object may hold is not checked here, and the Status goes back to the page
  // unchanged.
  return library::lib_update_song(lib, id, patch.value);
}

// The artist state counts the day's shorts first, under the same hold of the lock.
Result<Json> artist_state(Library& lib) {
  // The counting step goes in as a callback, which is how it can run inside the artist call and on
  // the connection that call hands over. It captures nothing, so it can't reach lib, and it should
  // stay that way: taking the Library lock again from in here would ask for a lock that is already
  // held. The (void) drops the outcome of the count on purpose. The callback returns nothing, so a
  // failed count is not reported to the artist call and can't by itself turn the answer into an
  // error.
  return artist::artist_state(lib, [](db::Connection& conn) { (void)content::count_shorts(conn); });
}

// The artist records are declared as JSON objects, so anything else is refused before a write.
Status artist_set_config(host::App& app, Library& lib, JsonObject config) {
  // Only config comes from the page. app and lib are injected, which is why the table entry for
  // this wrapper lists the single key "config" although the function has three parameters. A
  // further argument here needs a further key there, at the same position.
  return artist::artist_set_config(app, lib, config.value);
}
// The entry lists "date" and then "data", in the order of the parameters. The keys are bound by
// position, so swapping these two look-alike names would try to read the object as the date string
// and the string as the object, and the call would be refused.
Status artist_set_day(host::App& app, Library& lib, std::string date, JsonObject data) {
  // The date passes through as the plain text the page sent. Nothing at this level checks that it
  // is a calendar day, so only the shape of data is settled before the artist module gets both.
  return artist::artist_set_day(app, lib, date, data.value);
}
// Works like the day wrapper above, but its object travels under the key "fields" and not "data".
// A page that sends the object under the other name leaves the argument missing, and since it
// isn't a std::optional the call is refused instead of running with an empty object.
Status artist_set_snapshot(host::App& app, Library& lib, std::string date, JsonObject fields) {
  // Passes on the bare Json inside the JsonObject. The wrapper type exists for the argument check
  // alone, so the artist module needs no knowledge of it.
  return artist::artist_set_snapshot(app, lib, date, fields.value);
}

// The table has to name this function and not catalog::catalog_set_prefs. The two differ only in
// the prefix, and an entry that pointed at the catalog one would bypass the object check made by
// the parameter type here. The same holds for the other wrappers in this block, which the table
// also lists without a module prefix.
Status catalog_set_prefs(Library& lib, JsonObject prefs) { return catalog::catalog_set_prefs(lib, prefs.value); }

// The patch is taken as an object for the same reason as in the wrappers above: an array, a
// number, a text or null is turned away while the arguments are read, before the content module
// sees anything.
Status content_set_settings(host::App& app, Library& lib, JsonObject patch) {
  // The content:: prefix keeps this from finding the wrapper of the same name. The Status of the
  // content module is the answer of the command, with nothing added on the way.
  return content::content_set_settings(app, lib, patch.value);
}

}  // namespace

// Gives every caller a reference to one shared, constant table, so nothing is copied and the
// reference stays good until the program's static objects are destroyed. Code that needs a table
// it can extend has to take a copy, as table_for_this_run does.
const std::vector<Command>& commands() {
  // Built on the first call; C++ guarantees that threads arriving together build it once. The
  // string is the name pages call and need not match the function: library::lib_list_json answers
  // to "lib_list" and library::move_sets to "lib_move_sets". Renaming a function is therefore
  // free, while renaming a string breaks the pages. Keys bind by position, not by parameter name,
  // which is how camp_archive can use "delete", a reserved word in C++. Prefixes don't tell the
  // module either: "sc_open" belongs to bounces and "sc_state" to soundcloud, so look through both
  // blocks before adding a name.
  static const std::vector<Command> table = {
      // Song library
      command<&library::lib_add_root>("lib_add_root", Kind::main, "path"),
      command<&library::lib_list_json>("lib_list", Kind::main),
      command<&library::lib_merge>("lib_merge", Kind::main, "target", "sources"),
      command<&library::move_sets>("lib_move_sets", Kind::main, "paths", "songId", "name"),
      command<&library::lib_open>("lib_open", Kind::main, "path"),
      command<&library::lib_pick_folders>("lib_pick_folders", Kind::async),
      command<&library::lib_remove_root>("lib_remove_root", Kind::main, "path"),
      command<&library::lib_reveal>("lib_reveal", Kind::main, "path"),
      command<&library::lib_scan>("lib_scan", Kind::main),
      command<&library::lib_set_exclude>("lib_set_exclude", Kind::main, "path", "on"),
      command<&library::lib_set_setting>("lib_set_setting", Kind::main, "key", "value"),
      command<&library::lib_state>("lib_state", Kind::main),
      command<&lib_update_song>("lib_update_song", Kind::main, "id", "patch"),
      // Application shell
      command<&updates::app_check_update>("app_check_update", Kind::async),
      command<&updates::app_info>("app_info", Kind::main),
      command<&updates::app_install_update>("app_install_update", Kind::async),
      // Application shell: data file, debug log, tray, windows.
      command<&load_data>("load_data", Kind::main),
      command<&save_data>("save_data", Kind::main, "json"),
      command<&ui_log>("ui_log", Kind::main, "line"),
      command<&set_tray_title>("set_tray_title", Kind::main, "title"),
      command<&set_tray_detected>("set_tray_detected", Kind::main, "label"),
      command<&set_mini>("set_mini", Kind::main, "on"),
      command<&set_always_on_top>("set_always_on_top", Kind::main, "on"),
      command<&open_notes_window>("open_notes_window", Kind::main, "songId"),
      command<&idle_secs>("idle_secs", Kind::main),
      command<&setup::connections_state>("connections_state", Kind::main),
      command<&setup::setup_finish>("setup_finish", Kind::main, "genres"),
      command<&setup::setup_flags>("setup_flags", Kind::main),
      command<&setup::setup_set_flag>("setup_set_flag", Kind::main, "key", "on"),
      command<&setup::setup_state>("setup_state", Kind::main),
      // Catalog
      command<&catalog_set_prefs>("catalog_set_prefs", Kind::main, "prefs"),
      command<&catalog::catalog_save_contact>("catalog_save_contact", Kind::main, "contact"),
      command<&catalog::catalog_add_contacts>("catalog_add_contacts", Kind::main, "rows"),
      command<&catalog::catalog_import_contacts>("catalog_import_contacts", Kind::main, "text"),
      command<&catalog::catalog_archive_contact>("catalog_archive_contact", Kind::main, "id", "archived"),
      command<&catalog::catalog_add_pitches>("catalog_add_pitches", Kind::main, "songId", "contactIds"),
      command<&catalog::catalog_update_pitch>("catalog_update_pitch", Kind::main, "id", "fields"),
      command<&catalog::catalog_remove_pitch>("catalog_remove_pitch", Kind::main, "id"),
      command<&catalog::catalog_set_link>("catalog_set_link", Kind::main, "songId", "link"),
      command<&catalog::catalog_open_pitch>("catalog_open_pitch", Kind::main, "id"),
      command<&catalog::catalog_state>("catalog_state", Kind::main),
      command<&catalog::catalog_pick_file>("catalog_pick_file", Kind::async),
      command<&catalog::read_contacts>("catalog_read_contacts", Kind::blocking, "path", "dataUrl", "text"),
      command<&catalog::catalog_dir_share>("catalog_dir_share", Kind::blocking, "on"),
      command<&catalog::catalog_dir_list>("catalog_dir_list", Kind::blocking, "q", "kind"),
      command<&catalog::catalog_dir_flag>("catalog_dir_flag", Kind::blocking, "id", "reason"),
      command<&catalog::catalog_dir_review>("catalog_dir_review", Kind::blocking, "id", "action"),
      command<&catalog::write_pitches>("catalog_write_pitches", Kind::blocking, "ids"),
      // Exported audio
      command<&bounces::bounce_all>("bounce_all", Kind::main),
      command<&bounces::bounce_assign>("bounce_assign", Kind::main, "path", "songId"),
      command<&bounces::bounce_audio>("bounce_audio", Kind::blocking, "path"),
      command<&bounces::bounce_clear_reference>("bounce_clear_reference", Kind::main),
      command<&bounces::bounce_list>("bounce_list", Kind::main, "songId"),
      command<&bounces::bounce_pick_dir>("bounce_pick_dir", Kind::async),
      command<&bounces::bounce_pick_reference>("bounce_pick_reference", Kind::async),
      command<&bounces::bounce_set_dirs>("bounce_set_dirs", Kind::main, "dirs"),
      command<&bounces::bounce_state>("bounce_state", Kind::main),
      command<&bounces::bounce_unmatched>("bounce_unmatched", Kind::main),
      command<&bounces::sc_open>("sc_open", Kind::main, "songId"),
      command<&bounces::sc_replace>("sc_replace", Kind::main, "songId", "path", "open"),
      command<&bounces::sc_upload>("sc_upload", Kind::main, "songId", "path"),
      // Release folders
      command<&release::release_build>("release_build", Kind::blocking, "songId", "plan"),
      command<&release::release_pick>("release_pick", Kind::async, "kind"),
      command<&release::release_plan>("release_plan", Kind::main, "songId", "artist"),
      command<&release::release_save>("release_save", Kind::main, "songId", "plan"),
      command<&release::release_set_out>("release_set_out", Kind::main, "dir"),
      // SoundCloud client
      command<&soundcloud::sc_connect>("sc_connect", Kind::blocking),
      command<&soundcloud::sc_disconnect>("sc_disconnect", Kind::main),
      command<&soundcloud::sc_open_apps>("sc_open_apps", Kind::main),
      command<&soundcloud::sc_set_app>("sc_set_app", Kind::main, "clientId", "clientSecret"),
      command<&soundcloud::sc_set_auto>("sc_set_auto", Kind::main, "songId", "on"),
      command<&soundcloud::sc_state>("sc_state", Kind::main),
      command<&soundcloud::sc_push>("sc_push", Kind::blocking, "songId", "path", "artist"),
      command<&soundcloud::sc_rename>("sc_rename", Kind::blocking, "songId", "path", "artist"),
      command<&soundcloud::sc_check>("sc_check", Kind::blocking, "songId"),
      command<&soundcloud::sc_my_tracks>("sc_my_tracks", Kind::blocking),
      command<&soundcloud::sc_link_tracks>("sc_link_tracks", Kind::main, "items"),
      command<&soundcloud::sc_autolink>("sc_autolink", Kind::blocking),
      // Community
      command<&community::community_send_code>("community_send_code", Kind::blocking, "email"),
      command<&community::community_verify>("community_verify", Kind::blocking, "email", "code"),
      command<&community::community_sign_out>("community_sign_out", Kind::main),
      command<&community::community_state>("community_state", Kind::blocking),
      command<&community::community_feed>("community_feed", Kind::blocking),
      command<&community::community_leaderboard>("community_leaderboard", Kind::blocking),
      command<&community::community_ping>("community_ping", Kind::blocking),
      // Song progress
      command<&progress::prog_add_note>("prog_add_note", Kind::main, "songId", "text", "setPath"),
      command<&progress::prog_add_tasks>("prog_add_tasks", Kind::main, "songId", "stage", "texts"),
      command<&progress::prog_delete_note>("prog_delete_note", Kind::main, "id"),
      command<&progress::prog_delete_task>("prog_delete_task", Kind::main, "id"),
      command<&progress::prog_notes>("prog_notes", Kind::main, "songId", "includeDone"),
      command<&progress::prog_rename_stage>("prog_rename_stage", Kind::main, "from", "to"),
      command<&progress::prog_set_stage>("prog_set_stage", Kind::main, "songId", "stage"),
      command<&progress::prog_set_start_stage>("prog_set_start_stage", Kind::main, "songIds", "stage"),
      command<&progress::prog_stage_history>("prog_stage_history", Kind::main, "songId"),
      command<&progress::prog_tasks>("prog_tasks", Kind::main, "songId"),
      command<&progress::prog_update_note>("prog_update_note", Kind::main, "id", "patch"),
      command<&progress::prog_update_task>("prog_update_task", Kind::main, "id", "patch"),
      command<&campaigns::song_set_release>("song_set_release", Kind::main, "songId", "date", "public"),
      command<&campaigns::camp_list>("camp_list", Kind::main),
      command<&campaigns::camp_save>("camp_save", Kind::main, "id", "name", "due", "target", "goalStage", "public"),
      command<&campaigns::camp_archive>("camp_archive", Kind::main, "id", "archived", "delete"),
      command<&campaigns::camp_set_songs>("camp_set_songs", Kind::main, "id", "add", "remove"),
      command<&campaigns::speed_save>("speed_save", Kind::main, "songId", "category", "startedAt", "endedAt", "splits",
                                      "completed"),
      command<&campaigns::speed_pb>("speed_pb", Kind::main, "category"),
      command<&campaigns::speed_history>("speed_history", Kind::main, "limit"),
      // Game layer
      command<&game::game_set_xp>("game_set_xp", Kind::main, "values"),
      command<&game::game_state>("game_state", Kind::main),
      // Sessions
      command<&sessions::lib_record_session>("lib_record_session", Kind::main, "rec"),
      command<&sessions::lib_import_history>("lib_import_history", Kind::main, "history"),
      command<&sessions::lib_song_sessions>("lib_song_sessions", Kind::main, "songId"),
      command<&sessions::lib_link_session>("lib_link_session", Kind::main, "id", "songId"),
      // Live detector and live time
      command<&ableton::ableton_state>("ableton_state", Kind::main),
      command<&ableton::ableton_request_access>("ableton_request_access", Kind::main),
      command<&ableton::ableton_open_settings>("ableton_open_settings", Kind::main),
      command<&livetime::live_today>("live_today", Kind::main),
      // Artist records and the companion exchange
      command<&artist_state>("artist_state", Kind::main),
      command<&artist_set_config>("artist_set_config", Kind::main, "config"),
      command<&artist_set_day>("artist_set_day", Kind::main, "date", "data"),
      command<&artist_set_snapshot>("artist_set_snapshot", Kind::main, "date", "fields"),
      // Content settings
      command<&content_set_settings>("content_set_settings", Kind::main, "patch"),
      command<&content::content_set_ai_key>("content_set_ai_key", Kind::main, "key"),
      command<&content::content_set_token>("content_set_token", Kind::main, "token"),
      command<&content::content_test>("content_test", Kind::blocking),
      command<&content::content_schedule>("content_schedule", Kind::blocking, "videoId"),
      command<&content::content_save_plan>("content_save_plan", Kind::main, "videoId", "posts"),
      command<&content::content_default_plan>("content_default_plan", Kind::main, "videoId", "startDate"),
      command<&content::content_state>("content_state", Kind::main),
      command<&content::content_add_files>("content_add_files", Kind::async),
      command<&content::content_scan>("content_scan", Kind::blocking),
      command<&content::content_pick_dir>("content_pick_dir", Kind::async),
      command<&content::content_import>("content_import", Kind::main, "perfCsv", "igCsv"),
      command<&content::content_pick_csv>("content_pick_csv", Kind::async, "title"),
      command<&content::content_link_files>("content_link_files", Kind::main, "links"),
      command<&content::content_unlink_file>("content_unlink_file", Kind::main, "variantId"),
      command<&content::content_attach_file>("content_attach_file", Kind::async, "variantId"),
      command<&content::content_set_original>("content_set_original", Kind::async, "videoId", "clear"),
      command<&content::content_pick_match_dir>("content_pick_match_dir", Kind::blocking),
      command<&content::content_match_folder>("content_match_folder", Kind::async),
      command<&content::content_backfill_plan>("content_backfill_plan", Kind::main, "variantId", "startDate", "networks"),
      command<&content::content_backfill_bulk>("content_backfill_bulk", Kind::main, "variantIds", "networks", "perDay",
                                               "startDate"),
      // Hooks
      command<&content::content_hooks>("content_hooks", Kind::main, "song"),
      command<&content::content_save_hook>("content_save_hook", Kind::main, "id", "text", "tags"),
      command<&content::content_archive_hook>("content_archive_hook", Kind::main, "id", "archived"),
      command<&content::content_set_hook>("content_set_hook", Kind::main, "variantId", "text"),
      command<&content::content_set_caption>("content_set_caption", Kind::main, "variantId", "caption"),
      command<&content::content_write_descriptions>("content_write_descriptions", Kind::blocking, "videoId",
                                                    "variantIds", "onlyBlank"),
      // Content library: videos and versions
      command<&content::content_attach>("content_attach", Kind::main, "videoId", "otherId"),
      command<&content::content_detach>("content_detach", Kind::main, "variantId"),
      command<&content::content_update_video>("content_update_video", Kind::main, "id", "fields"),
      command<&content::content_archive_videos>("content_archive_videos", Kind::main, "ids", "archived"),
      command<&content::content_set_winner>("content_set_winner", Kind::main, "videoId", "winner"),
      command<&content::content_open>("content_open", Kind::main, "path"),
      command<&content::content_reveal>("content_reveal", Kind::main, "path"),
      // Frame previews, the hook font and the renders folder
      command<&content::content_frame>("content_frame", Kind::blocking, "path", "at"),
      command<&content::content_font>("content_font", Kind::main),
      command<&content::content_open_renders>("content_open_renders", Kind::main),
      // Rendering hook versions
      command<&content::content_render>("content_render", Kind::blocking, "videoId", "hooks", "pngs"),
      // Content songs
      command<&content::content_songs>("content_songs", Kind::main),
      command<&content::content_update_song>("content_update_song", Kind::main, "id", "title", "librarySongId"),
      command<&content::content_merge_songs>("content_merge_songs", Kind::main, "into", "from"),
      command<&content::content_set_videos_song>("content_set_videos_song", Kind::main, "videoIds", "song"),
      command<&content::content_set_song_cta>("content_set_song_cta", Kind::main, "songId", "line"),
      command<&content::content_set_song_keyword>("content_set_song_keyword", Kind::main, "songId", "keyword"),
      // Phone snapshot
      command<&phone::phone_publish_now>("phone_publish_now", Kind::main),
  };
  // Later calls come straight here without building anything. Since the vector is const and never
  // grows, references to its entries stay valid as well.
  return table;
}

// Returns a separate table by value, because the probe commands must not end up in the shared one
// that commands() hands out. The environment is read on each call, so two calls can differ if the
// variable changes between them.
std::vector<Command> table_for_this_run() {
  std::vector<Command> t = commands();
  // getenv gives null for an unset variable, and strcmp must not be handed null, so p is tested
  // first. Only the exact text "1" adds the probes: an empty value, "0", "true" or "11" leaves the
  // ordinary table. The probes go at the end, so the ordinary entries keep their positions. The
  // insert takes its begin and its end from two separate calls, so probe_commands has to return a
  // reference to the same container each time; returning by value would pair iterators of two
  // different vectors.
  if (const char* p = std::getenv("KELDRIN_TEST_COMMANDS"); p && std::strcmp(p, "1") == 0)
    t.insert(t.end(), probe_commands().begin(), probe_commands().end());
  // Returning the local by name lets the compiler move it or build it in place, so the entries are
  // copied once per call, from the shared table, and not a second time on the way out.
  return t;
}

}  // namespace keldrin::shell
