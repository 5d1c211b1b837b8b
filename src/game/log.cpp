#include "game/log.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "core/clock.h"

namespace keldrin::game {
namespace {
using namespace std::chrono;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kBefore = 1'209'600'000;  // work up to 14 days before an award earns it
constexpr std::int64_t kAfter = 86'400'000;      // and up to one day after

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t seconds_to_ms(std::int64_t s) {
  constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() / 1000;
  if (s > lim) return std::numeric_limits<std::int64_t>::max();
  if (s < -lim) return std::numeric_limits<std::int64_t>::min();
  return s * 1000;
}

// Local dates of many instants with one zone look-up: the offset is reused while the instants
// stay inside the same stretch between two clock changes, as a log ordered by time does.
class DayCalc {
 public:
  DayCalc() : zone_(local::zone()) {}
  local::Date operator()(std::int64_t ms) {
    if (ms < kMinMs || ms > kMaxMs) return local::day_of(ms);
    if (ms < begin_ || ms >= end_) {
      auto info = zone_->get_info(date::sys_time<milliseconds>(milliseconds(ms)));
      begin_ = seconds_to_ms(info.begin.time_since_epoch().count());
      end_ = seconds_to_ms(info.end.time_since_epoch().count());
      offset_ = info.offset.count() * 1000;
    }
    return local::Date(date::days(floor_div(ms + offset_, kDayMs)));
  }

 private:
  // The instants whose local date the calendar holds (beyond them the day is today's).
  static constexpr std::int64_t kMinMs =
      duration_cast<milliseconds>(date::sys_days(date::year(-32767) / 1 / 2).time_since_epoch()).count();
  static constexpr std::int64_t kMaxMs =
      duration_cast<milliseconds>(date::sys_days(date::year(32767) / 12 / 30).time_since_epoch()).count();
  const date::time_zone* zone_;
  std::int64_t begin_ = 1, end_ = 0, offset_ = 0;
};

// A row of the log, or none when its columns cannot be read.
std::optional<Ev> read_row(sqlite3_stmt* st, DayCalc& day) {
  if (sqlite3_column_type(st, 0) != SQLITE_TEXT || sqlite3_column_type(st, 1) != SQLITE_TEXT ||
      sqlite3_column_type(st, 2) != SQLITE_INTEGER)
    return std::nullopt;
  const int song_type = sqlite3_column_type(st, 3);
  if (song_type != SQLITE_NULL && song_type != SQLITE_INTEGER) return std::nullopt;
  Ev ev;
  ev.id.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
  ev.type.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_bytes(st, 1));
  ev.at = sqlite3_column_int64(st, 2);
  if (song_type == SQLITE_INTEGER) ev.song_id = sqlite3_column_int64(st, 3);
  const char* data = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
  if (data) {
    if (auto j = parse_json(std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 4)))))
      ev.data = std::move(*j);
  }
  ev.day = day(ev.at);
  return ev;
}

// Reads the rows of a prepared statement; the sixth column is the rowid.
Status read_rows(db::Statement& st, std::vector<Ev>& out, std::int64_t& max_rowid, std::size_t* rows = nullptr) {
  DayCalc day;
  for (;;) {
    auto r = st.step();
    if (!r) return fail(es(r.error()));
    if (!*r) return {};
    max_rowid = std::max(max_rowid, st.int64(5));
    if (rows) ++*rows;
    if (auto ev = read_row(st.raw(), day)) out.push_back(std::move(*ev));
  }
}

bool is_work(const Ev& e) {
  if (!e.song_id) return false;
  if (e.type == "session_ended" || e.type == "save_time") return int_or0(e.data, "minutes") >= 1;
  if (e.type == "set_saved") return true_of(e.data, "new_version");
  if (e.type == "bounce_added") return !true_of(e.data, "history");
  return false;
}

// Whether a row of this type can change a mark (as work, or as an award to be marked).
bool touches_marks(std::string_view type) {
  return type == "session_ended" || type == "save_time" || type == "set_saved" || type == "bounce_added" ||
         type == "song_finished" || type == "stage_advanced";
}

}  // namespace

std::string es(std::string_view db_error) { return std::string(db_error); }

local::Date day_of(std::int64_t ms) { return local::day_of(ms); }

std::optional<std::int64_t> int_of(const Json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool true_of(const Json& data, const char* key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

namespace {

using WorkIndex = std::map<std::int64_t, std::vector<std::int64_t>>;

// Whether recent work on its song earned an advance or a finish.
bool earned(const Ev& e, const WorkIndex& work) {
  const bool finish = e.type == "song_finished";
  if (!e.song_id || !(finish || !true_of(e.data, "skipped_ahead"))) return false;
  auto it = work.find(*e.song_id);
  if (it == work.end()) return false;
  // Saturating bounds: an award at the ends of time still compares sanely.
  const std::int64_t lo =
      e.at < std::numeric_limits<std::int64_t>::min() + kBefore ? std::numeric_limits<std::int64_t>::min() : e.at - kBefore;
  const std::int64_t hi =
      e.at > std::numeric_limits<std::int64_t>::max() - kAfter ? std::numeric_limits<std::int64_t>::max() : e.at + kAfter;
  auto w = std::lower_bound(it->second.begin(), it->second.end(), lo);
  return w != it->second.end() && *w <= hi;
}

bool is_award(const Ev& e) { return e.type == "song_finished" || e.type == "stage_advanced"; }

void mark(Ev& e) {
  if (e.data.is_object())
    e.data["catchup"] = true;
  else
    e.data = Json{{"catchup", true}};
}

}  // namespace

void mark_catchup(std::vector<Ev>& events) {
  // Work instants per song, ascending because the list is ordered by time.
  WorkIndex work;
  for (const auto& e : events)
    if (is_work(e)) work[*e.song_id].push_back(e.at);
  for (auto& e : events)
    if (is_award(e) && !earned(e, work)) mark(e);
}

Result<std::vector<Ev>> load_events(db::Connection& conn) {
  auto st = conn.prepare("SELECT id, type, at, song_id, data, rowid FROM events ORDER BY at");
  if (!st) return fail(es(st.error()));
  std::vector<Ev> out;
  std::int64_t max_rowid = 0;
  if (auto r = read_rows(*st, out, max_rowid); !r) return fail(r.error());
  mark_catchup(out);
  return out;
}

Status LogLoader::full() {
  auto st = conn_.prepare("SELECT id, type, at, song_id, data, rowid FROM events ORDER BY at");
  if (!st) return fail(es(st.error()));
  std::vector<Ev> out;
  std::int64_t max_rowid = 0;
  std::size_t rows = 0;
  if (auto r = read_rows(*st, out, max_rowid, &rows); !r) return r;
  WorkIndex work;
  for (const auto& e : out)
    if (is_work(e)) work[*e.song_id].push_back(e.at);
  std::unordered_map<std::string, Json> unmarked;
  for (auto& e : out) {
    if (!is_award(e) || earned(e, work)) continue;
    if (lib_) unmarked.emplace(e.id, e.data);
    mark(e);
  }
  events_ = std::move(out);
  work_ = std::move(work);
  unmarked_ = std::move(unmarked);
  max_rowid_ = max_rowid;
  rows_ = rows;
  return {};
}

bool LogLoader::add(std::vector<Ev> added) {
  if (!lib_) {
    // Without the data before each mark, a mark cannot be taken back.
    for (const auto& e : added)
      if (touches_marks(e.type)) return false;
  }
  for (const auto& e : added)
    if (is_work(e)) {
      auto& w = work_[*e.song_id];
      w.insert(std::upper_bound(w.begin(), w.end(), e.at), e.at);
    }
  // Marks of the new awards, against all the work now known.
  for (auto& e : added)
    if (is_award(e) && !earned(e, work_)) {
      unmarked_.emplace(e.id, e.data);
      mark(e);
    }
  std::vector<std::pair<std::int64_t, std::int64_t>> new_work;  // song, instant
  for (const auto& e : added)
    if (is_work(e)) new_work.emplace_back(*e.song_id, e.at);

  auto by_at = [](const Ev& a, const Ev& b) { return a.at < b.at; };
  if (added.size() <= 32) {
    for (auto& e : added) {
      auto pos = std::upper_bound(events_.begin(), events_.end(), e, by_at);
      events_.insert(pos, std::move(e));
    }
  } else {
    // Equal instants keep the loaded rows first, as the rows' order by time then row id does.
    std::vector<Ev> merged;
    merged.reserve(events_.size() + added.size());
    std::merge(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
               std::back_inserter(merged), by_at);
    events_ = std::move(merged);
  }

  // New work can only earn awards that were marked: those of its song from a day before it to
  // 14 days after it lose their mark.
  for (auto [song, at] : new_work) {
    const std::int64_t lo = at < std::numeric_limits<std::int64_t>::min() + kAfter ? std::numeric_limits<std::int64_t>::min() : at - kAfter;
    const std::int64_t hi = at > std::numeric_limits<std::int64_t>::max() - kBefore ? std::numeric_limits<std::int64_t>::max() : at + kBefore;
    auto first = std::lower_bound(events_.begin(), events_.end(), lo,
                                  [](const Ev& x, std::int64_t t) { return x.at < t; });
    for (auto it = first; it != events_.end() && it->at <= hi; ++it) {
      if (it->song_id != song || !is_award(*it)) continue;
      auto before = unmarked_.find(it->id);
      if (before == unmarked_.end() || !earned(*it, work_)) continue;
      it->data = std::move(before->second);
      unmarked_.erase(before);
    }
  }
  return true;
}

Status LogLoader::load() {
  auto version = conn_.query_int("PRAGMA data_version");
  if (!version) return fail(es(version.error()));
  const std::int64_t v = version->value_or(0);
  // This connection's own changes: the library's row counts when it is known, else every change.
  std::int64_t changes = 0, unseen = 0;
  std::uint64_t added_count = 0, changed_count = 0;
  if (lib_) {
    added_count = lib_->changes.events_added;
    changed_count = lib_->changes.events_changed;
    unseen = lib_->unseen_changes(conn_);
    if (loaded_ && v == version_ && added_count == added_ && changed_count == changed_ && unseen == unseen_) return {};
  } else {
    changes = sqlite3_total_changes64(conn_.raw());
    if (loaded_ && changes == changes_ && v == version_) return {};
  }

  // With the library's counts, rows changed in place or by another connection are seen and load
  // everything again; without them, the lock of one evaluation guarantees only additions.
  bool whole = !loaded_ || (lib_ && (v != version_ || changed_count != changed_ || unseen != unseen_));
  if (!whole) {
    // Only rows added after the last load are read, and only while the same number of old rows is
    // still there.
    auto counts = conn_.prepare("SELECT COUNT(*) FROM events WHERE rowid<=?1");
    if (!counts) return fail(es(counts.error()));
    if (auto b = counts->bind_all(max_rowid_); !b) return fail(es(b.error()));
    auto r = counts->step();
    if (!r) return fail(es(r.error()));
    const std::int64_t old_rows = *r ? counts->int64(0) : -1;
    whole = old_rows != static_cast<std::int64_t>(rows_);
    if (!whole) {
      auto more = conn_.prepare(
          "SELECT id, type, at, song_id, data, rowid FROM events WHERE rowid>?1 ORDER BY at, rowid");
      if (!more) return fail(es(more.error()));
      if (auto b = more->bind_all(max_rowid_); !b) return fail(es(b.error()));
      std::vector<Ev> added;
      std::int64_t max_rowid = max_rowid_;
      std::size_t read = 0;
      if (auto rr = read_rows(*more, added, max_rowid, &read); !rr) return rr;
      if (add(std::move(added))) {
        max_rowid_ = max_rowid;
        rows_ += read;
      } else {
        whole = true;
      }
    }
  }
  if (whole) {
    if (auto st = full(); !st) return st;
  }
  // Counters taken after the reads: they never change a thing, so the next call compares alike.
  loaded_ = true;
  version_ = v;
  if (lib_) {
    added_ = added_count;
    changed_ = changed_count;
    unseen_ = unseen;
  } else {
    changes_ = sqlite3_total_changes64(conn_.raw());
  }
  return {};
}

Result<Days> load_days(db::Connection& conn) {
  auto st = conn.prepare("SELECT date, data FROM artist_days");
  if (!st) return fail(es(st.error()));
  Days out;
  for (;;) {
    auto r = st->step();
    if (!r) return fail(es(r.error()));
    if (!*r) break;
    auto date = st->strict_text(0);
    auto data = st->opt_text(1);
    if (!date || !data) continue;
    auto d = local::parse_key(*date);
    auto j = parse_json(*data);
    if (d && j) out[*d] = std::move(*j);
  }
  return out;
}

Result<std::vector<SongLite>> load_songs(db::Connection& conn, const std::vector<std::string>& stages) {
  auto st = conn.prepare(
      "SELECT s.id, s.name, s.stage, s.favorite, s.tier, s.created_at,\n"
      "COALESCE((SELECT MAX(mtime) FROM sets WHERE song_id=s.id),0),\n"
      "COALESCE((SELECT CAST(TOTAL(active_ms) AS INTEGER) FROM sessions WHERE song_id=s.id),0),\n"
      "COALESCE((SELECT MAX(ended_at) FROM sessions WHERE song_id=s.id),0)\n"
      "FROM songs s\n"
      "WHERE s.hidden=0 AND s.active=1 AND EXISTS(SELECT 1 FROM sets WHERE song_id=s.id)\n"
      // A song whose current set cannot be read is no work to send the user to.
      "AND (SELECT parse_error FROM sets WHERE path=COALESCE(\n"
      "  (SELECT path FROM sets WHERE song_id=s.id AND path=s.current_set),\n"
      "  (SELECT path FROM sets WHERE song_id=s.id ORDER BY mtime DESC LIMIT 1))) IS NULL\n"
      "AND (s.snooze_until IS NULL OR s.snooze_until < ?1)\n"
      "ORDER BY s.id");
  if (!st) return fail(es(st.error()));
  if (auto b = st->bind_all(now_ms()); !b) return fail(es(b.error()));
  std::vector<SongLite> out;
  for (;;) {
    auto r = st->step();
    if (!r) break;  // a row that cannot be read ends nothing but itself; a failed step ends the list
    if (!*r) break;
    auto id = st->strict_int64(0);
    auto name = st->strict_text(1);
    auto stage = st->strict_text(2);
    auto mtime = st->strict_int64(6), active = st->strict_int64(7), ended = st->strict_int64(8);
    if (!id || !name || !stage || !mtime || !active || !ended) continue;
    SongLite s;
    s.id = *id;
    s.name = *name;
    auto it = std::find(stages.begin(), stages.end(), *stage);
    s.stage_index = it == stages.end() ? -1 : static_cast<std::int64_t>(it - stages.begin());
    s.last_activity = std::max(*mtime, *ended);
    s.studio_ms = *active;
    const bool favorite = !st->is_null(3) && st->int64(3) != 0;
    const bool tier = !st->is_null(4) && !st->text(4).empty();
    s.committed = favorite || tier || s.studio_ms >= 7'200'000 || s.stage_index > 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace keldrin::game
