#include "game/log.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "core/clock.h"
#include "core/json_member.h"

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
std::optional<Ev> read_row(sqlite3_stmt* st, DayCalc& day, Names& names) {
  if (sqlite3_column_type(st, 0) != SQLITE_TEXT || sqlite3_column_type(st, 1) != SQLITE_TEXT ||
      sqlite3_column_type(st, 2) != SQLITE_INTEGER)
    return std::nullopt;
  const int song_type = sqlite3_column_type(st, 3);
  if (song_type != SQLITE_NULL && song_type != SQLITE_INTEGER) return std::nullopt;
  std::optional<Ev> ev(std::in_place);
  ev->id.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
  ev->type = names.get(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(st, 1))));
  ev->at = sqlite3_column_int64(st, 2);
  if (song_type == SQLITE_INTEGER) ev->song_id = sqlite3_column_int64(st, 3);
  if (const char* data = reinterpret_cast<const char*>(sqlite3_column_text(st, 4)))
    ev->data = EvData::parse(std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 4))), names);
  ev->day = day(ev->at);
  return ev;
}

// Reads the rows of a prepared statement; the sixth column is the rowid.
Status read_rows(db::Statement& st, std::vector<Ev>& out, std::int64_t& max_rowid, std::size_t* rows = nullptr) {
  DayCalc day;
  Names names;
  for (;;) {
    auto r = st.step();
    if (!r) return fail(es(r.error()));
    if (!*r) return {};
    max_rowid = std::max(max_rowid, st.int64(5));
    if (rows) ++*rows;
    if (auto ev = read_row(st.raw(), day, names)) out.push_back(std::move(*ev));
  }
}

bool is_work(const Ev& e) {
  if (!e.song_id) return false;
  if (e.type == "session_ended" || e.type == "save_time") return e.data.minutes() >= 1;
  if (e.type == "set_saved") return e.data.new_version();
  if (e.type == "bounce_added") return !e.data.history();
  return false;
}


}  // namespace

std::string es(std::string_view db_error) { return std::string(db_error); }

local::Date day_of(std::int64_t ms) { return local::day_of(ms); }

std::optional<std::int64_t> int_of(const Json& data, const char* key) { return int64_member(data, key); }

bool true_of(const Json& data, const char* key) {
  if (!data.is_object()) return false;
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

Name::Name(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}

std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.view(); }

Name Names::get(std::string_view text) {
  auto it = seen_.find(text);
  if (it != seen_.end()) return it->second;
  Name n(text);
  seen_.emplace(n.view(), n);
  return n;
}

// Reads the members the game uses from a stored text, without building the value. The parser is
// the one `parse_json` uses, so the same texts are JSON; a member given twice counts with its
// last value, as in the parsed value.
class DataReader {
 public:
  using J = Json;
  DataReader(EvData& out, Names* names) : out_(out), names_(names) {}

  bool null() { return scalar(Value{.is_null = true}); }
  bool boolean(bool v) { return scalar(Value{.boolean = v, .is_bool = true}); }
  bool number_integer(J::number_integer_t v) { return scalar(Value{.integer = v, .is_int = true}); }
  bool number_unsigned(J::number_unsigned_t v) {
    // Beyond the signed range a number reads as none, as `int_of` does.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return scalar(Value{});
    return scalar(Value{.integer = static_cast<std::int64_t>(v), .is_int = true});
  }
  bool number_float(J::number_float_t, const J::string_t&) { return scalar(Value{}); }
  bool string(J::string_t& v) { return scalar(Value{.text = &v}); }
  bool binary(J::binary_t&) { return scalar(Value{}); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& k) {
    if (depth_ == 1) {
      member_ = member_of(k);
      clear(member_);
    } else if (depth_ == 2 && in_split_) {
      split_key_ = local::parse_key(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member : std::uint8_t { other, minutes, days, new_version, history, skipped_ahead, on_time, catchup, period, to, by_day };
  struct Value {
    std::int64_t integer = 0;
    const std::string* text = nullptr;
    bool boolean = false, is_bool = false, is_int = false, is_null = false;
  };

  static Member member_of(std::string_view k) {
    static constexpr std::pair<std::string_view, Member> kMembers[] = {
        {"minutes", Member::minutes},       {"days", Member::days},       {"new_version", Member::new_version},
        {"history", Member::history},       {"skipped_ahead", Member::skipped_ahead},
        {"on_time", Member::on_time},       {"catchup", Member::catchup}, {"period", Member::period},
        {"to", Member::to},                 {"by_day", Member::by_day}};
    for (const auto& [name, m] : kMembers)
      if (name == k) return m;
    return Member::other;
  }

  static std::uint8_t flag_of(Member m) {
    switch (m) {
      case Member::new_version: return EvData::kNewVersion;
      case Member::history: return EvData::kHistory;
      case Member::skipped_ahead: return EvData::kSkippedAhead;
      case Member::on_time: return EvData::kOnTime;
      case Member::catchup: return EvData::kCatchup;
      case Member::period: return EvData::kWeekly;
      default: return 0;
    }
  }

  void clear(Member m) {
    out_.flags_ &= static_cast<std::uint8_t>(~flag_of(m));
    if (m == Member::minutes) out_.minutes_ = 0;
    if (m == Member::days) out_.days_ = 0;
    if (m == Member::to) out_.to_ = Name();
    if (m == Member::by_day) split_.reset();
  }

  bool open(bool object) {
    if (++depth_ > static_cast<int>(max_json_depth)) return false;
    if (depth_ == 1) {
      out_.kind_ = object ? EvData::Kind::object : EvData::Kind::other;
    } else if (depth_ == 2) {
      in_split_ = object && member_ == Member::by_day;
      if (in_split_) split_.emplace();
    } else if (depth_ == 3 && in_split_) {
      add_split(0);  // a nested value counts as no minutes
    }
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) in_split_ = false;
    return true;
  }

  bool scalar(const Value& v) {
    if (depth_ == 0) {
      out_.kind_ = v.is_null ? EvData::Kind::null : EvData::Kind::other;
      return true;
    }
    if (depth_ == 2 && in_split_) {
      add_split(v.is_int ? v.integer : 0);
      return true;
    }
    if (depth_ != 1) return true;
    switch (member_) {
      case Member::minutes: if (v.is_int) out_.minutes_ = v.integer; break;
      case Member::days: if (v.is_int) out_.days_ = v.integer; break;
      case Member::period: if (v.text && *v.text == "week") out_.flags_ |= EvData::kWeekly; break;
      case Member::to:
        if (v.text) out_.to_ = names_ ? names_->get(*v.text) : Name(*v.text);
        break;
      case Member::other: case Member::by_day: break;
      default: if (v.is_bool && v.boolean) out_.flags_ |= flag_of(member_); break;
    }
    return true;
  }

  void add_split(std::int64_t minutes) {
    if (!split_key_) return;
    for (auto& [d, m] : *split_)
      if (d == *split_key_) {
        m = minutes;
        return;
      }
    split_->emplace_back(*split_key_, minutes);
  }

 public:
  std::optional<EvData::Split> split_;  // "by_day" when it is an object

 private:
  EvData& out_;
  Names* names_;
  int depth_ = 0;
  Member member_ = Member::other;
  bool in_split_ = false;
  std::optional<local::Date> split_key_;
};

namespace {

// The stored texts are nearly all flat objects written by `dump`: no spaces, keys and texts with
// nothing to unescape, integers, true, false, null. Those are read here straight into the reader;
// any other text (or anything this does not take) goes through the full parser instead, so both
// ways accept and read the same texts.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is not such an object: the caller then parses it in full.
  bool read(DataReader& r) {
    if (!eat('{') || !r.start_object(0)) return false;
    if (eat('}')) return done(r);
    for (;;) {
      if (!plain_string(key_) || !eat(':') || !r.key(key_)) return false;
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        if (!plain_string(text_) || !r.string(text_)) return false;
      } else if (c == 't') {
        if (!word("true") || !r.boolean(true)) return false;
      } else if (c == 'f') {
        if (!word("false") || !r.boolean(false)) return false;
      } else if (c == 'n') {
        if (!word("null") || !r.null()) return false;
      } else if (!integer(r)) {
        return false;
      }
      if (eat(',')) continue;
      if (eat('}')) return done(r);
      return false;
    }
  }

 private:
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool done(DataReader& r) { return r.end_object() && p_ == end_; }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // A text of printable ASCII with no escapes.
  bool plain_string(std::string& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out.assign(start, p_);
    ++p_;
    return true;
  }
  // An integer of up to 18 digits in JSON's form (no leading zero, no fraction or exponent).
  bool integer(DataReader& r) {
    const bool negative = eat('-');
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto digits = p_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    std::int64_t v = 0;
    for (const char* d = start; d != p_; ++d) v = v * 10 + (*d - '0');
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return negative ? r.number_integer(-v) : r.number_unsigned(static_cast<std::uint64_t>(v));
  }

  const char* p_;
  const char* end_;
  std::string key_, text_;
};

}  // namespace

EvData EvData::parse(std::string_view text, Names& names) {
  {
    EvData d;
    DataReader reader(d, &names);
    if (FlatReader(text).read(reader)) {
      if (reader.split_) d.by_day_ = std::make_shared<const Split>(std::move(*reader.split_));
      return d;
    }
  }
  EvData d;
  DataReader reader(d, &names);
  if (!Json::sax_parse(text, &reader)) return EvData();
  if (reader.split_) d.by_day_ = std::make_shared<const Split>(std::move(*reader.split_));
  return d;
}

EvData::EvData(const Json& value) {
  // The same reading as a stored text, from the value's own text.
  Names names;
  *this = parse(dump(value), names);
}

bool operator==(const EvData& a, const EvData& b) {
  auto split = [](const EvData& d) { return d.by_day_ ? *d.by_day_ : EvData::Split{}; };
  return a.is_null() == b.is_null() && a.is_object() == b.is_object() && a.catchup() == b.catchup() &&
         (a.flags_ | EvData::kCatchup) == (b.flags_ | EvData::kCatchup) && a.minutes_ == b.minutes_ &&
         a.days_ == b.days_ && a.to_ == b.to_ && !a.by_day_ == !b.by_day_ && split(a) == split(b);
}

Json EvData::json() const {
  if (is_null()) return nullptr;
  if (!is_object()) return "(not an object)";
  Json j = Json::object();
  if (catchup()) j["catchup"] = true;
  if (minutes_) j["minutes"] = minutes_;
  if (days_) j["days"] = days_;
  if (new_version()) j["new_version"] = true;
  if (history()) j["history"] = true;
  if (skipped_ahead()) j["skipped_ahead"] = true;
  if (on_time()) j["on_time"] = true;
  if (weekly()) j["period"] = "week";
  if (!to_.empty()) j["to"] = std::string(to_.view());
  if (by_day_) {
    j["by_day"] = Json::object();
    for (const auto& [d, m] : *by_day_) j["by_day"][local::key(d)] = m;
  }
  return j;
}

std::ostream& operator<<(std::ostream& os, const EvData& d) { return os << dump(d.json()); }

namespace {

using WorkIndex = std::map<std::int64_t, std::vector<std::int64_t>>;

// Whether recent work on its song earned an advance or a finish.
bool earned(const Ev& e, const WorkIndex& work) {
  const bool finish = e.type == "song_finished";
  if (!e.song_id || !(finish || !e.data.skipped_ahead())) return false;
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

void mark(Ev& e) { e.data.set_mark(true); }

}  // namespace

void mark_catchup(std::vector<Ev>& events) {
  // Work instants per song, ascending because the list is ordered by time.
  WorkIndex work;
  for (const auto& e : events)
    if (is_work(e)) work[*e.song_id].push_back(e.at);
  for (auto& e : events)
    if (is_award(e) && !earned(e, work)) mark(e);
}

namespace {

// Room for the whole log at once (the largest row id bounds the row count), and for the rows an
// evaluation adds, so that they never move the whole list.
void reserve_rows(db::Connection& conn, std::vector<Ev>& out) {
  auto top = conn.query_int("SELECT MAX(rowid) FROM events");
  if (!top || !*top || **top <= 0) return;
  const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(**top, 1 << 26));
  out.reserve(rows + rows / 64 + 64);
}

// Gives back what the reserve over-estimated after many rows were removed.
void fit(std::vector<Ev>& out) {
  if (out.capacity() > out.size() + out.size() / 4 + 64) {
    std::vector<Ev> fitted;
    fitted.reserve(out.size() + out.size() / 64 + 64);
    std::move(out.begin(), out.end(), std::back_inserter(fitted));
    out = std::move(fitted);
  }
}

}  // namespace

Result<std::vector<Ev>> load_events(db::Connection& conn) {
  auto st = conn.prepare("SELECT id, type, at, song_id, data, rowid FROM events ORDER BY at");
  if (!st) return fail(es(st.error()));
  std::vector<Ev> out;
  reserve_rows(conn, out);
  std::int64_t max_rowid = 0;
  if (auto r = read_rows(*st, out, max_rowid); !r) return fail(r.error());
  fit(out);
  mark_catchup(out);
  return out;
}

Status LogLoader::full() {
  auto st = conn_.prepare("SELECT id, type, at, song_id, data, rowid FROM events ORDER BY at");
  if (!st) return fail(es(st.error()));
  // The old list goes first, so that two whole logs are never held at once.
  loaded_ = false;
  events_ = {};
  work_.clear();
  std::vector<Ev> out;
  reserve_rows(conn_, out);
  std::int64_t max_rowid = 0;
  std::size_t rows = 0;
  if (auto r = read_rows(*st, out, max_rowid, &rows); !r) return r;
  fit(out);
  WorkIndex work;
  for (const auto& e : out)
    if (is_work(e)) work[*e.song_id].push_back(e.at);
  for (auto& e : out)
    if (is_award(e) && !earned(e, work)) mark(e);
  events_ = std::move(out);
  work_ = std::move(work);
  max_rowid_ = max_rowid;
  rows_ = rows;
  return {};
}

bool LogLoader::add(std::vector<Ev> added) {
  for (const auto& e : added)
    if (is_work(e)) {
      auto& w = work_[*e.song_id];
      w.insert(std::upper_bound(w.begin(), w.end(), e.at), e.at);
    }
  // Marks of the new awards, against all the work now known.
  for (auto& e : added)
    if (is_award(e) && !earned(e, work_)) mark(e);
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
    const std::size_t n = events_.size() + added.size();
    merged.reserve(n + n / 64 + 64);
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
      if (!it->data.marked() || !earned(*it, work_)) continue;
      it->data.set_mark(false);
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
  if (!whole && !lib_) {
    // Only rows added after the last load are read, and only while the same number of old rows is
    // still there. The library's counts already rule out a removal, so this count, a walk of the
    // whole log, is left to loaders without them.
    auto counts = conn_.prepare("SELECT COUNT(*) FROM events WHERE rowid<=?1");
    if (!counts) return fail(es(counts.error()));
    if (auto b = counts->bind_all(max_rowid_); !b) return fail(es(b.error()));
    auto r = counts->step();
    if (!r) return fail(es(r.error()));
    const std::int64_t old_rows = *r ? counts->int64(0) : -1;
    whole = old_rows != static_cast<std::int64_t>(rows_);
  }
  if (!whole) {
    auto more = conn_.prepare(
        // "+at": sorting the few new rows beats walking the whole time index to find them.
        "SELECT id, type, at, song_id, data, rowid FROM events WHERE rowid>?1 ORDER BY +at, rowid");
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
