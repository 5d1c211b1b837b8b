/*
 * Works out where campaigns stand and stores the edits made to campaigns and release dates. tally
 * loads the row and its songs, finds when each song was done and derives the target and due
 * instant; complete_if_due may then stamp the campaign as completed, and measure adds the chart
 * and pace figures, which need tally's numbers. write_json turns the finished object into text.
 * Saving, archiving, changing songs and setting a release date write under the Library lock and
 * emit their event once the block holding it has ended.
 */
#include "progress/campaigns.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>

#include "activity/log.h"
#include "activity/stages.h"
#include "core/clock.h"
#include "core/local_time.h"
#include "core/text.h"
#include "host/app.h"
#include "library/library.h"
#include "progress/progress.h"

namespace keldrin::campaigns {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kLastSecondOfDay = kDay - 1000;  // 23:59:59.000
// An overdue campaign's chart keeps growing for at most this long after the due day.
constexpr std::int64_t kOverdueShown = 30 * kDay;
// Points are counted from the creation day, so a longer chart is cut at its far end.
constexpr std::size_t kMaxBurndown = 400;

// A clock set before 1970 gives 0, so no negative time is stored.
std::int64_t now() { return std::max<std::int64_t>(now_ms(), 0); }

using text::trim;

// Folds A to Z and compares other bytes as they are, so "READY" equals "ready" but an accented
// capital differs from its small letter.
bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Ten times the value rounded half away from zero, divided by ten.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// Start of the UTC day holding `ms`. Division truncates toward zero, so times before 1970 need one
// day less: -1 gives quotient 0, corrected to -1, and the result is -86,400,000.
std::int64_t floor_day(std::int64_t ms) {
  std::int64_t q = ms / kDay;
  if (ms % kDay != 0 && ms < 0) --q;
  return q * kDay;
}

void announce(host::App& app) { app.emit("campaigns-changed", Json(nullptr)); }

// The goal's position on the ladder; a goal no longer on it (a renamed stage) falls back to the
// stage before the last.
std::size_t goal_index(const std::vector<std::string>& ladder, std::string_view goal) {
  for (std::size_t i = 0; i < ladder.size(); ++i)
    if (same_ascii(ladder[i], goal)) return i;
  // Five stages give index 3. A ladder of one stage or none gives 0, since subtracting 2 from its
  // unsigned size would wrap around.
  return ladder.size() >= 2 ? ladder.size() - 2 : 0;
}

// Each song is done from the first time its history reached the goal or beyond; a song without
// such a line (its history names stages since removed, or it was put there before history was
// kept) is done from when it joined, when its mark or its stage says so.
Status done_times(db::Connection& conn, std::int64_t campaign_id, const std::vector<std::string>& ladder,
                  std::size_t goal, std::vector<CampaignSong>& songs) {
  // Looks from the goal upwards and compares exactly, unlike goal_index. An empty ladder matches
  // nothing.
  auto at_goal = [&](const std::string& stage) {
    for (std::size_t i = goal; i < ladder.size(); ++i)
      if (ladder[i] == stage) return true;
    return false;
  };
  // One pass over the history of all the campaign's songs, oldest first, instead of a query per
  // song: the campaign list reads every song of every campaign.
  auto st = conn.prepare(
      "SELECT sh.song_id, sh.to_stage, sh.at FROM stage_history sh "
      "JOIN campaign_songs cs ON cs.song_id=sh.song_id AND cs.campaign_id=?1 ORDER BY sh.at");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(campaign_id); !b) return b;
  std::unordered_map<std::int64_t, std::int64_t> first;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto song = st->strict_int64(0);
    auto to = st->strict_text(1);
    auto at = st->strict_int64(2);
    // Rows come oldest first, so the first one kept for a song is its earliest, and a song that
    // later drops below the goal stays done. A row with an unreadable column is passed over
    // without failing the campaign.
    if (!song || !to || !at || first.contains(*song) || !at_goal(*to)) continue;
    first.emplace(*song, *at);
  }
  for (auto& s : songs) {
    // The history wins over the join time, so a song can be done before it joined the campaign. A
    // missing mark is -1 and goal is at least 0, so such a song counts here only through its
    // current stage.
    if (auto it = first.find(s.id); it != first.end())
      s.done_at = it->second;
    else if (s.stage_max >= static_cast<std::int64_t>(goal) || at_goal(s.stage))
      s.done_at = s.added_at;
  }
  return {};
}

// Makes one point per UTC day, starting with the day of creation. Both figures of a point describe
// the end of its day, so they can be compared directly.
std::vector<BurndownPoint> burndown(std::int64_t created_at, std::int64_t due_ms, std::int64_t now_at,
                                    std::int64_t target, const std::vector<CampaignSong>& songs) {
  std::vector<std::int64_t> done;
  for (const auto& s : songs)
    if (s.done_at) done.push_back(*s.done_at);
  std::sort(done.begin(), done.end());
  const std::int64_t start = floor_day(created_at);
  // The chart runs one day past the due time, or past now when that is later, up to the overdue
  // limit. Counting days from creation, a campaign due late on day 10 ends at day 11 while still
  // open for time, at day 13 when now is midday of day 12, and at day 41 when now is day 60.
  const std::int64_t end = std::max(due_ms, std::min(now_at, due_ms + kOverdueShown)) + kDay;
  std::vector<BurndownPoint> points;
  for (std::int64_t t = start; t <= end && points.size() < kMaxBurndown; t += kDay) {
    const std::int64_t next = t + kDay;
    std::optional<std::int64_t> left;
    // Today counts as begun and gets a figure; days starting after now stay empty, which is how
    // measure finds the latest real one.
    if (t <= now_at) {
      // Counts the done times strictly before the next midnight, so a song done exactly at
      // midnight belongs to the new day. This needs `done` sorted. With more songs done than the
      // target asks, the result goes negative.
      const auto before = std::lower_bound(done.begin(), done.end(), next) - done.begin();
      left = target - static_cast<std::int64_t>(before);
    }
    double ideal = 0;
    // Guards the division: a due time at or before the starting day leaves the ideal at 0.
    if (due_ms > start) {
      // A straight line from the target down to 0 at the due time. With a target of 10 and ten
      // days to go, the first day gives 10 * (1 - 1/10) = 9.0 and the tenth gives 0; later days
      // would be negative and are raised to 0.
      ideal = static_cast<double>(target) *
              (1.0 - static_cast<double>(next - start) / static_cast<double>(due_ms - start));
      ideal = one_decimal(std::max(ideal, 0.0));
    }
    points.push_back({.t = t, .ideal = ideal, .left = left});
  }
  return points;
}

}  // namespace

std::optional<std::string> ymd_text(std::string_view raw) {
  const std::string text = trim(raw);
  // Year, month and day numbers separated by hyphens; a month or day of one digit is as good as two.
  int v[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int f = 0; f < 3; ++f) {
    // The size is tested before the character is read, and the increment steps over the hyphen
    // when it matches.
    if (f > 0 && (at >= text.size() || text[at++] != '-')) return std::nullopt;
    const std::size_t from = at;
    // Stopping at four digits keeps the number small however long the input is. A fifth digit of a
    // year is then refused because a hyphen is expected there.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - from < 4)
      v[f] = v[f] * 10 + (text[at++] - '0');
    const std::size_t digits = at - from;
    // The year needs exactly four digits, month and day one or two, so "27-1-5" and "2027-001-05"
    // are both refused.
    if (f == 0 ? digits != 4 : digits < 1 || digits > 2) return std::nullopt;
  }
  // Anything left after the day, such as a time, makes the text no date.
  if (at != text.size()) return std::nullopt;
  date::year_month_day ymd{date::year(v[0]), date::month(static_cast<unsigned>(v[1])),
                           date::day(static_cast<unsigned>(v[2]))};
  // Checks the calendar as well as the ranges: 2027-02-29 is refused, 2028-02-29 accepted.
  if (!ymd.ok()) return std::nullopt;
  // The fixed width makes text order the same as date order, which camp_list relies on when it
  // sorts by due day.
  return fmt::format("{:04}-{:02}-{:02}", v[0], v[1], v[2]);
}

std::optional<std::int64_t> ymd_ms(std::string_view text) {
  auto padded = ymd_text(text);
  if (!padded) return std::nullopt;
  auto day = local::parse_key(*padded);
  if (!day) return std::nullopt;
  auto at = local::to_instant(*day, kLastSecondOfDay);
  // A clock change can skip or repeat a local time, leaving no single instant to return. camp_save
  // asks this same function, so such a day can't be saved as a due date.
  if (at.occurs != local::Occurs::once) return std::nullopt;
  return at.ms;
}

Status song_set_release(host::App& app, Library& lib, std::int64_t song_id, std::string date, bool pub) {
  std::string day = trim(date);
  if (!day.empty()) {
    // ymd_ms succeeds only after ymd_text did, which is why the result of ymd_text can be used
    // below without a test.
    if (!ymd_ms(day)) return fail("That date isn't valid.");
    day = *ymd_text(day);
  }
  {
    auto conn = lib.conn.lock();
    // A blank date is passed as no value rather than as an empty text, so clearing a date and
    // never having set one look alike to readers.
    auto stored = day.empty() ? std::optional<std::string>() : std::optional<std::string>(day);
    if (auto r = conn->execute("UPDATE songs SET release_date=?1, release_public=?2 WHERE id=?3", stored, pub,
                               song_id);
        !r)
      return r;
  }
  progress::changed(app, song_id);
  return {};
}

// What the completion check needs of a campaign, and the rest of its object is built from.
static Result<Campaign> tally(db::Connection& conn, const std::vector<std::string>& ladder, std::int64_t id,
                              std::int64_t now_at) {
  auto row = conn.prepare(
      "SELECT name, due, target, goal_stage, public, created_at, completed_at, archived FROM campaigns WHERE id=?1");
  if (!row) return fail(row.error());
  if (auto b = row->bind_all(id); !b) return fail(b.error());
  auto found = row->step();
  if (!found) return fail(found.error());
  // An unknown id is a failure, not an empty campaign.
  if (!*found) return fail(db::no_rows);
  Campaign c;
  c.id = id;
  c.name = row->text(0);
  c.due = row->text(1);
  c.goal_stage = row->text(3);
  const std::int64_t stored_target = row->int64(2);
  c.created_at = row->int64(5);
  c.is_public = row->int64(4) != 0;
  c.archived = row->int64(7) != 0;
  c.completed_at = row->opt_int64(6);
  auto& songs = c.songs;

  auto st = conn.prepare(
      "SELECT cs.song_id, cs.added_at, s.name, s.stage, s.release_date, s.stage_max FROM campaign_songs cs "
      "JOIN songs s ON s.id=cs.song_id WHERE cs.campaign_id=?1 ORDER BY s.name COLLATE NOCASE");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(id); !b) return fail(b.error());
  while (true) {
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    auto sid = st->strict_int64(0);
    auto added = st->strict_int64(1);
    auto sname = st->strict_text(2);
    // A song without a readable id, join time or name is left out entirely, so it also doesn't
    // count toward a target taken from the number of songs.
    if (!sid || !added || !sname) continue;
    CampaignSong s;
    s.id = *sid;
    s.added_at = *added;
    s.name = *sname;
    s.stage = st->text(3);
    if (st->type(4) == SQLITE_TEXT) s.release_date = st->text(4);
    // A missing mark must stay apart from 0, which is the index of the first stage: read as 0, it
    // would count as done whenever that stage is the goal.
    s.stage_max = st->is_null(5) ? -1 : st->int64(5);
    songs.push_back(std::move(s));
  }

  // Has to run before the count of done songs below, which looks only at done_at.
  if (auto r = done_times(conn, id, ladder, goal_index(ladder, c.goal_stage), songs); !r) return fail(r.error());

  // A stored target of 0 means every song: with 12 songs the target becomes 12 and follows the
  // list as songs come and go.
  c.target = stored_target >= 1 ? stored_target : static_cast<std::int64_t>(songs.size());
  c.done = static_cast<std::int64_t>(std::count_if(songs.begin(), songs.end(), [](auto& s) {
    return s.done_at.has_value();
  }));
  // A due text that gives no instant counts as due now, which leaves measure with zero days and no
  // pace.
  c.due_ms = ymd_ms(c.due).value_or(now_at);
  return c;
}

// The figures the page shows beside the counts: burndown, pace, on-track and per-stage counts.
static void measure(Campaign& c, std::int64_t now_at) {
  c.burndown = burndown(c.created_at, c.due_ms, now_at, c.target, c.songs);
  // Stays at 0 when more songs are done than the target asks for.
  c.remaining = std::max<std::int64_t>(c.target - c.done, 0);
  // A begun day counts whole: 36 hours before the due time is 1.5 days and becomes 2.
  c.days_left = std::ceil(static_cast<double>(c.due_ms - now_at) / static_cast<double>(kDay));
  // Overdue campaigns show 0. Zero itself is included because rounding -0.5 up gives negative
  // zero, which is replaced by a plain 0 here.
  if (c.days_left <= 0) c.days_left = 0;
  c.pace_days.reset();
  // Days available per remaining song: 10 days for 4 songs gives 2.5. There is no pace when the
  // target is met or no day is left, and the first condition also keeps the divisor at 1 or more.
  if (c.target - c.done >= 1 && c.days_left != 0)
    c.pace_days = one_decimal(c.days_left / static_cast<double>(c.remaining));
  c.on_track = true;
  // Searches from the end for the latest day that has begun, since the days ahead carry no figure.
  for (auto it = c.burndown.rbegin(); it != c.burndown.rend(); ++it) {
    if (!it->left) continue;
    // Half a song of slack: with 3 left, an ideal of 2.5 is on track and 2.4 is not.
    c.on_track = static_cast<double>(*it->left) <= it->ideal + 0.5;
    break;
  }
  c.per_stage.clear();
  // Songs with an empty stage are counted together under a label of their own; a name seen for the
  // first time starts at 0.
  for (const auto& s : c.songs) ++c.per_stage[s.stage.empty() ? "No stage" : s.stage];
}

// One burndown point as `{"ideal":…,"left":…,"t":…}`, written into a buffer and appended once: the
// list holds twenty thousand of them, and appending each piece on its own made up most of the
// answer's time. `ideal` is always a multiple of a tenth, so "whole.tenth" is also its shortest form.
static void append_point(std::string& out, const BurndownPoint& p, bool first) {
  // `put` copies without looking at the space left. In the branch for tenths a point takes at most
  // 81 characters: 24 of fixed text, 17 for the ideal and 20 for each of the two integers. Count
  // again before adding a member.
  char buf[128];
  char* at = buf;
  auto put = [&](std::string_view s) {
    for (char ch : s) *at++ = ch;
  };
  auto put_int = [&](std::int64_t v) { at = std::to_chars(at, buf + sizeof buf, v).ptr; };
  if (!first) *at++ = ',';
  const double tenths = std::round(p.ideal * 10.0);
  // Both tests come before the cast, because converting a value that is not finite or doesn't fit
  // the integer is undefined.
  if (std::isfinite(p.ideal) && std::abs(tenths) < 1e15) {
    const auto t = static_cast<std::int64_t>(tenths);
    put("{\"ideal\":");
    if (t < 0) *at++ = '-';
    // The sign is written apart and the digits come from the absolute value. For -0.5 the tenths
    // are -5: the whole part is 0 and would lose the minus, and -5 % 10 would give no valid digit.
    // A whole 3 comes out as 3.0.
    const std::int64_t a = t < 0 ? -t : t;
    put_int(a / 10);
    *at++ = '.';
    *at++ = static_cast<char>('0' + a % 10);
  } else {
    std::string ideal;
    append_json_double(ideal, p.ideal);
    put("{\"ideal\":");
    put(ideal);
  }
  put(",\"left\":");
  if (p.left)
    put_int(*p.left);
  else
    put("null");
  put(",\"t\":");
  put_int(p.t);
  *at++ = '}';
  out.append(buf, static_cast<std::size_t>(at - buf));
}

void write_json(std::string& out, const Campaign& c) {
  // The members are written in alphabetical order by hand, so a new one has to go in at its sorted
  // place, including those written in the blocks between the chains.
  JsonFields f(out);
  f.boolean("archived", c.archived);
  {
    std::string& b = f.member("burndown");
    b += '[';
    for (std::size_t i = 0; i < c.burndown.size(); ++i) append_point(b, c.burndown[i], i == 0);
    b += ']';
  }
  f.opt_integer("completed_at", c.completed_at)
      .integer("created_at", c.created_at)
      .number("days_left", c.days_left)
      .integer("done", c.done)
      .text("due", c.due)
      .integer("due_ms", c.due_ms)
      .text("goal_stage", c.goal_stage)
      .integer("id", c.id)
      .text("name", c.name)
      .boolean("on_track", c.on_track)
      .opt_number("pace_days", c.pace_days);
  {
    // Stage names are the user's own, so unlike the fixed keys they are escaped.
    std::string& p = f.member("per_stage");
    p += '{';
    bool first = true;
    // The map iterates by key, which keeps this inner object sorted too.
    for (const auto& [stage, n] : c.per_stage) {
      if (!first) p += ',';
      first = false;
      append_json_string(p, stage);
      p += ':';
      append_json_int(p, n);
    }
    p += '}';
  }
  f.boolean("public", c.is_public).integer("remaining", c.remaining);
  {
    std::string& l = f.member("songs");
    l += '[';
    for (std::size_t i = 0; i < c.songs.size(); ++i) {
      const auto& s = c.songs[i];
      if (i) l += ',';
      // Each song is closed before the next comma or the bracket is added, as they share one
      // buffer. added_at and stage_max are used for the calculation and are not part of the
      // answer.
      JsonFields(l).opt_integer("done_at", s.done_at).integer("id", s.id).text("name", s.name)
          .opt_text("release_date", s.release_date).text("stage", s.stage).close();
    }
    l += ']';
  }
  f.integer("target", c.target).close();
}

void write_json(std::string& out, const CampaignList& list) {
  std::size_t size = 2;
  for (const auto& c : list.items) {
    // An estimate, not a limit: a campaign with 400 points reserves 600 + 19,200 = 19,800
    // characters plus its songs. Names that grow through escaping only make the string grow again.
    size += 600 + 48 * c.burndown.size();
    for (const auto& s : c.songs) size += 96 + s.name.size() + s.stage.size();
  }
  out.reserve(out.size() + size);
  out += '[';
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i) out += ',';
    write_json(out, list.items[i]);
  }
  out += ']';
}

// Goes through the text and parses it back, so this object and the list's answer come from one
// writer. It runs no completion check and changes nothing.
Result<Json> campaign_json(db::Connection& conn, std::int64_t id, std::int64_t now_at) {
  auto c = tally(conn, progress::stages(conn), id, now_at);
  if (!c) return fail(c.error());
  measure(*c, now_at);
  std::string text;
  write_json(text, *c);
  return read_json(text);
}

namespace {

// The completion and its milestone are one step: a campaign once completed is never examined
// again, so a completion without its milestone could never earn it later.
Result<bool> complete_if_due(db::Connection& conn, const std::filesystem::path& events_jsonl, Campaign& c,
                             std::int64_t now_at) {
  if (c.completed_at) return false;
  // Without the first test an empty campaign, with 0 songs done of 0, would complete at once.
  if (c.target < 1 || c.done < c.target) return false;
  // Judged by the moment of this check, not by when the last song reached the goal.
  const bool on_time = now_at <= c.due_ms;
  // With no transaction open, the savepoint starts one and its release commits it.
  if (auto r = conn.exec("SAVEPOINT campaign_done"); !r) return fail(r.error());
  // Rolling back to a savepoint undoes the writes but leaves the savepoint in place, so it has to
  // be released as well or the transaction would stay open.
  auto undo = [&](std::string error) -> Result<bool> {
    (void)conn.exec("ROLLBACK TO campaign_done; RELEASE campaign_done");
    return fail(std::move(error));
  };
  if (auto r = conn.execute("UPDATE campaigns SET completed_at=?1 WHERE id=?2", now_at, c.id); !r)
    return undo(r.error());
  if (auto r = sessions::log_event(conn, events_jsonl, fmt::format("campaign:{}", c.id), "campaign_completed", now_at,
                                   std::nullopt, 0, Json{{"name", c.name}, {"on_time", on_time}});
      !r)
    return undo(r.error());
  if (auto r = conn.exec("RELEASE campaign_done"); !r) return undo(r.error());
  // Set only after the release, so the object doesn't claim a completion that was undone.
  c.completed_at = now_at;
  return true;
}

}  // namespace

Result<CampaignList> camp_list(Library& lib) {
  auto conn = lib.conn.lock();
  // One instant serves the whole list, so its campaigns are all measured against the same now.
  const std::int64_t at = now();
  const auto ladder = progress::stages(*conn);
  auto st = conn->prepare("SELECT id FROM campaigns ORDER BY id");
  if (!st) return fail(st.error());
  // The ids are read to the end first, because the completion check below writes to the table this
  // select reads.
  std::vector<std::int64_t> ids;
  while (true) {
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) break;
    ids.push_back(st->int64(0));
  }
  // One tally per campaign serves both the completion check and the answer; a campaign that
  // completes now sorts with the completed ones, as it would on the next call.
  std::vector<Campaign> out;
  out.reserve(ids.size());
  for (auto id : ids) {
    auto c = tally(*conn, ladder, id, at);
    if (!c) return fail(c.error());
    if (!c->archived) (void)complete_if_due(*conn, lib.events_path, *c, at);  // a failed check leaves it open
    measure(*c, at);
    out.push_back(std::move(*c));
  }
  // False sorts before true, so open campaigns precede completed ones and archived ones come last.
  // Campaigns equal in all three keep the id order of the query.
  std::stable_sort(out.begin(), out.end(), [](const Campaign& a, const Campaign& b) {
    return std::tuple(a.archived, a.completed_at.has_value(), std::string_view(a.due)) <
           std::tuple(b.archived, b.completed_at.has_value(), std::string_view(b.due));
  });
  return CampaignList{std::move(out)};
}

Result<std::int64_t> camp_save(host::App& app, Library& lib, std::optional<std::int64_t> id, std::string name,
                               std::string due, std::int64_t target, std::string goal_stage, bool pub) {
  const std::string trimmed = trim(name);
  if (trimmed.empty()) return fail("Give the campaign a name.");
  if (!ymd_ms(due)) return fail("Pick a due date.");
  due = *ymd_text(due);
  // A negative target is stored as 0, which tally reads as every song.
  target = std::max<std::int64_t>(target, 0);
  std::int64_t answer = 0;
  {
    auto conn = lib.conn.lock();
    if (id) {
      // created_at and completed_at are left alone: an edit keeps the chart's starting day, and a
      // completed campaign stays completed even if its target is raised.
      if (auto r = conn->execute("UPDATE campaigns SET name=?1, due=?2, target=?3, goal_stage=?4, public=?5 WHERE id=?6",
                                 trimmed, due, target, goal_stage, pub, *id);
          !r)
        return fail(r.error());
      answer = *id;
    } else {
      // A new campaign never takes the id of a deleted one whose milestone is in the log: that
      // milestone's id would keep the new campaign's completion from ever being logged.
      if (auto r = conn->execute(
              "INSERT INTO campaigns(id, name, due, target, goal_stage, public, created_at) VALUES("
              "1 + MAX(COALESCE((SELECT MAX(id) FROM campaigns), 0), COALESCE((SELECT MAX(CAST(substr(id, 10) AS "
              "INTEGER)) FROM events WHERE type='campaign_completed' AND id LIKE 'campaign:%'), 0)),"
              "?1,?2,?3,?4,?5,?6)",
              trimmed, due, target, goal_stage, pub, now());
          !r)
        return fail(r.error());
      // The id column is the table's rowid, so this is the id worked out in the insert: with
      // campaigns up to 4 and a logged "campaign:7" it is 8. It is read under the same lock,
      // before another insert can replace it.
      answer = conn->last_insert_rowid();
    }
  }
  announce(app);
  return answer;
}

Status camp_archive(host::App& app, Library& lib, std::int64_t id, bool archived, std::optional<bool> del) {
  {
    auto conn = lib.conn.lock();
    // Deleting wins over `archived`, which is then ignored.
    if (del.value_or(false)) {
      // The song rows are removed explicitly because SQLite follows ON DELETE CASCADE only on
      // connections with foreign keys switched on.
      if (auto r = conn->execute("DELETE FROM campaign_songs WHERE campaign_id=?1", id); !r) return r;
      if (auto r = conn->execute("DELETE FROM campaigns WHERE id=?1", id); !r) return r;
    } else {
      if (auto r = conn->execute("UPDATE campaigns SET archived=?1 WHERE id=?2", archived, id); !r) return r;
    }
  }
  announce(app);
  return {};
}

Status camp_set_songs(host::App& app, Library& lib, std::int64_t id, std::vector<std::int64_t> add,
                      std::vector<std::int64_t> remove) {
  {
    auto conn = lib.conn.lock();
    const std::int64_t at = now();
    // A song already in the campaign keeps its first added_at, which done_times may use as its
    // done time.
    for (auto song : add)
      if (auto r = conn->execute(
              "INSERT OR IGNORE INTO campaign_songs(campaign_id, song_id, added_at) VALUES(?1,?2,?3)", id, song, at);
          !r)
        return r;
    // Removal comes second, so a song named in both lists ends up outside the campaign.
    for (auto song : remove)
      if (auto r = conn->execute("DELETE FROM campaign_songs WHERE campaign_id=?1 AND song_id=?2", id, song); !r)
        return r;
    (void)check_complete(*conn, lib.events_path, id, at);
  }
  announce(app);
  return {};
}

Result<bool> check_complete(db::Connection& conn, const std::filesystem::path& events_jsonl, std::int64_t id,
                            std::int64_t now_at) {
  // The burndown and the rest of the object have no say in completion, so they are not built.
  auto c = tally(conn, progress::stages(conn), id, now_at);
  // The archived flag isn't looked at here; check_all leaves such campaigns out in its query.
  if (!c) return fail(c.error());
  return complete_if_due(conn, events_jsonl, *c, now_at);
}

void check_all(db::Connection& conn, const std::filesystem::path& events_jsonl) {
  const std::int64_t at = now();
  auto st = conn.prepare("SELECT id FROM campaigns WHERE completed_at IS NULL AND archived=0");
  if (!st) return;
  std::vector<std::int64_t> ids;
  while (true) {
    // A read error ends the collecting, and the ids found so far are still checked.
    auto r = st->step();
    if (!r || !*r) break;
    if (auto id = st->strict_int64(0)) ids.push_back(*id);
  }
  // Ends the select even when the loop broke off early, so that no read of campaigns is open while
  // the checks update it.
  st->reset();
  for (auto id : ids) (void)check_complete(conn, events_jsonl, id, at);
}

}  // namespace keldrin::campaigns
