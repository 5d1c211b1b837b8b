// The account's tracks: the listing with a proposed song per track, the links the user confirms,
// the automatic linking and the rule that marks the bounce that is online.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "bounces/handoff.h"
#include "bounces/match.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "soundcloud/internal.h"
#include "soundcloud/soundcloud.h"

namespace keldrin::soundcloud {
namespace {

// With 200 tracks asked for per page, this bounds a listing to about 10,000 tracks.
constexpr int kMaxPages = 50;
constexpr std::string_view kFirstPage = "/me/tracks?linked_partitioning=true&limit=200";

Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::optional<std::int64_t> as_int64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // A value above the signed maximum would turn negative in the conversion, so it counts as
  // absent.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A link as the matching compares it: no query or fragment, no trailing "/", lower case.
std::string normalized(std::string_view link) {
  std::string s(link.substr(0, link.find_first_of("?#")));
  while (s.ends_with('/')) s.pop_back();
  // Only ASCII letters are lowered; other bytes must match exactly.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns the first row that matches by URN or by link, in whatever order the database yields
// them. A failed read ends the search like the end of the rows does: no match.
std::optional<std::int64_t> by_stored_link(db::Connection& c, const Json& track, const std::string& link) {
  auto st = c.prepare(
      "SELECT id, soundcloud, COALESCE(sc_track,'') FROM songs WHERE soundcloud<>'' OR sc_track IS NOT NULL");
  if (!st) return std::nullopt;
  const std::string urn = text_or_empty(member(track, "urn"));
  const std::string want = normalized(link);
  for (;;) {
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto id = st->strict_int64(0);
    auto stored = st->strict_text(1);
    auto sc_track = st->strict_text(2);
    if (!id || !stored || !sc_track) continue;
    // COALESCE turns an absent stored URN into an empty text, so without the first test a track
    // without a URN would match any such song.
    if (!urn.empty() && urn == *sc_track) return id;
    if (!stored->empty() && normalized(*stored) == want) return id;
  }
}

std::optional<std::int64_t> try_name(db::Connection& c, std::string candidate) {
  // The matcher is given a file name, so characters that could pass for a path or an extension
  // become blanks: "Mix 1.2" is looked up as "Mix 1 2.wav".
  for (char& ch : candidate)
    if (ch == ':' || ch == '.' || ch == '/') ch = ' ';
  candidate = text::trim(candidate);
  if (candidate.empty()) return std::nullopt;
  auto m = bounces::match_song(c, candidate + ".wav", "");
  if (!m) return std::nullopt;
  return m->song_id;
}

// The service's own form, "2024/03/05 12:34:56 +0000" (blanks between the parts, "+hhmm" or
// "+hh:mm"); RFC 3339 is read by the common reader.
std::optional<std::int64_t> service_form(std::string_view s) {
  // The lambdas below share this cursor and advance it as they read, so the order of the calls in
  // the conditions is the order of the parts in the text.
  std::size_t i = 0;
  auto digits = [&](int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Moves on only when the character matches, which lets the same helper read an optional one.
  auto lit = [&](char ch) { return i < s.size() && s[i] == ch ? (++i, true) : false; };
  auto spaces = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] == ' ') ++i;
    return i > from;
  };
  rfc3339::Fields f;
  int hh = 0, mm = 0;
  if (!digits(4, f.year) || !lit('/') || !digits(2, f.month) || !lit('/') || !digits(2, f.day) || !spaces() ||
      !digits(2, f.hour) || !lit(':') || !digits(2, f.minute) || !lit(':') || !digits(2, f.second) || !spaces())
    return std::nullopt;
  const char sign = i < s.size() ? s[i] : '\0';
  // The comma operator steps over the sign before the two hour digits are read.
  if ((sign != '+' && sign != '-') || (++i, !digits(2, hh))) return std::nullopt;
  // The result is ignored because the colon in the offset is optional.
  lit(':');
  // Text left over after the offset makes the whole value invalid.
  if (!digits(2, mm) || hh > 23 || mm > 59 || i != s.size()) return std::nullopt;
  // The sign covers hours and minutes alike: "-0130" gives -(1 * 60 + 30) = -90.
  f.offset_minutes = (hh * 60 + mm) * (sign == '-' ? -1 : 1);
  return rfc3339::to_ms(f);
}

// The keys "title", "created_at" and "urn" keep the names they have on a track, so a record can
// later be passed to `mark_if_current` in place of the track. The caller holds the lock.
Json record(db::Connection& c, const Json& track) {
  auto title = member(track, "title");
  auto link = share_link(track);
  Json out = Json::object();
  out["created_at"] = member(track, "created_at");
  out["link"] = link ? Json(*link) : Json(nullptr);
  out["plays"] = member(track, "playback_count");
  out["sharing"] = member(track, "sharing");
  out["song"] = nullptr;
  out["song_id"] = nullptr;
  out["song_link"] = nullptr;
  out["title"] = title.is_string() ? title : Json("");
  out["urn"] = member(track, "urn");
  if (auto id = match_track(c, track)) {
    // The id stays set even when the name lookup below yields no row; "song" and "song_link" are
    // then null.
    out["song_id"] = *id;
    if (auto st = c.prepare("SELECT name, soundcloud FROM songs WHERE id=?1"); st && st->bind(1, *id)) {
      auto row = st->step();
      if (row && *row) {
        out["song"] = st->text(0);
        out["song_link"] = st->text(1);
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_created_at(std::string_view text) {
  if (auto t = service_form(text)) return t;
  return rfc3339::parse(text);
}

std::optional<std::int64_t> match_track(db::Connection& c, const Json& track) {
  // A stored link or URN is tried before the title, so a track that was renamed on the service
  // still finds its song.
  if (auto link = share_link(track))
    if (auto id = by_stored_link(c, track, *link)) return id;
  const std::string title = text_or_empty(member(track, "title"));

  std::string candidate = title;
  // Only "V" is replaced, byte for byte, so a position in this copy is valid in the title too.
  std::string lower = title;
  for (char& ch : lower)
    if (ch == 'V') ch = 'v';
  if (auto at = lower.rfind("(v"); at != std::string::npos) {
    std::string_view behind = std::string_view(title).substr(at + 2);
    while (behind.ends_with(')')) behind.remove_suffix(1);
    // Only a pure version suffix is cut: "Dawn (V3)" becomes "Dawn ", while "Dawn (vocal mix)"
    // stays whole for the first try.
    if (std::all_of(behind.begin(), behind.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      candidate = title.substr(0, at);
  }
  if (auto id = try_name(c, candidate)) return id;
  // The second try drops all bracketed text, so "Dawn (vocal mix) [live]" is looked up as "Dawn".
  return try_name(c, without_brackets(title));
}

Result<std::vector<Json>> my_tracks(host::App& app) {
  auto& lib = library_of(app);
  std::string base;
  {
    // The lock ends with this block, because `api_json` takes the application handle and locks for
    // itself.
    auto conn = lib.conn.lock();
    base = hosts(*conn).api;
  }
  std::vector<Json> tracks;
  std::string path(kFirstPage);
  for (int pages = 1;; ++pages) {
    auto page = api_json(app, "GET", path);
    // One failed page fails the whole listing; the tracks read so far are discarded.
    if (!page) return fail(page.error());
    // The answer may be an object with a "collection" array or a bare array. With neither, the
    // page adds no tracks.
    const Json* list = nullptr;
    if (auto it = page->is_object() ? page->find("collection") : page->end();
        page->is_object() && it != page->end() && it->is_array()) {
      list = &*it;
    } else if (page->is_array()) {
      list = &*page;
    }
    if (list)
      for (auto& t : *list) tracks.push_back(t);
    auto next = member(*page, "next_href");
    if (!next.is_string() || pages >= kMaxPages) break;
    std::string_view rest = next.get_ref<const std::string&>();
    // The token goes with every page, so only a next page on the API's own host is followed.
    std::string_view origin = base;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    if (origin.empty() || !rest.starts_with(origin)) break;
    // `api_json` takes a path, so the origin is cut off and the query that selects the next page
    // stays.
    rest.remove_prefix(origin.size());
    // Without this test, a longer host name that merely begins with the API's origin would pass
    // the prefix check.
    if (!rest.starts_with('/')) break;
    path = std::string(rest);
  }
  log(app, "my_tracks", Json{{"count", tracks.size()}});

  std::vector<Json> out;
  out.reserve(tracks.size());
  // All requests are done by now, so the lock covers only the matching.
  auto conn = lib.conn.lock();
  for (auto& t : tracks) out.push_back(record(*conn, t));
  return out;
}

Result<std::vector<Json>> sc_my_tracks(host::App& app) { return my_tracks(app); }

Result<bool> mark_if_current(db::Connection& c, std::int64_t song_id, const Json& track) {
  auto st =
      c.prepare("SELECT path, file_name, mtime FROM bounces WHERE song_id=?1 ORDER BY mtime DESC LIMIT 1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, song_id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // A song without bounces is an ordinary case and not an error.
  if (!*row) return false;
  const std::string path = st->text(0);
  const std::string file_name = st->text(1);
  const std::int64_t mtime = st->int64(2);

  bool newer = false;
  if (auto created = member(track, "created_at"); created.is_string())
    if (auto at = parse_created_at(created.get<std::string>())) newer = *at >= mtime;
  auto track_version = version_of(text_or_empty(member(track, "title")));
  auto file_version = version_of(bounces::stem_of(file_name));
  // Two absent versions do not count as equal. The title "Nova - Dawn (v3)" and the stem "Dawn 03"
  // both give 3 and match.
  bool same_version = track_version && file_version && *track_version == *file_version;
  if (!newer && !same_version) return false;
  // `sc_done` holds the path of the bounce that is online; when neither test succeeds, it keeps
  // its earlier value.
  if (auto up = c.execute("UPDATE songs SET sc_done=?2 WHERE id=?1", song_id, path); !up)
    return fail(up.error());
  return true;
}

Result<std::int64_t> sc_link_tracks(host::App& app, Library& lib, const std::vector<Json>& items) {
  auto conn = lib.conn.lock();
  std::int64_t count = 0;
  for (const auto& item : items) {
    auto song_id = as_int64(member(item, "song_id"));
    auto link = member(item, "link");
    // Incomplete items are skipped without an error, so the returned count can be lower than the
    // number of items.
    if (!song_id || !link.is_string()) continue;
    if (!bounces::soundcloud_url(link.get<std::string>())) continue;
    auto urn = member(item, "urn");
    std::optional<std::string> urn_text;
    if (urn.is_string()) urn_text = urn.get<std::string>();
    // The chosen link replaces whatever the song had, unlike in `sc_autolink`, which leaves an
    // existing track link alone.
    if (auto st = conn->execute("UPDATE songs SET soundcloud=?2, sc_track=?3 WHERE id=?1", *song_id,
                                link.get<std::string>(), urn_text);
        !st)
      return fail(st.error());
    // The count is read before `mark_if_current`, whose own UPDATE would replace it.
    count += conn->changes();
    if (auto marked = mark_if_current(*conn, *song_id, item); !marked) return fail(marked.error());
  }
  app.emit("bounces-changed", Json::object());
  return count;
}

Result<Json> sc_autolink(host::App& app) {
  // The listing takes the `Library` lock itself and waits on the network, so it must finish before
  // the lock is taken below.
  auto listed = my_tracks(app);
  if (!listed) return fail(listed.error());
  std::vector<Json> records = std::move(*listed);
  auto created = [](const Json& r) { return text_or_empty(member(r, "created_at")); };
  // Dates are compared as text, which follows time order for the service's year-first, zero-padded
  // form with equal offsets. Records without a date sort last, and equal dates keep the order of
  // the listing.
  std::stable_sort(records.begin(), records.end(),
                   [&](const Json& a, const Json& b) { return created(a) > created(b); });

  auto& lib = library_of(app);
  auto conn = lib.conn.lock();
  std::set<std::int64_t> handled;
  Json linked = Json::array();
  for (const auto& r : records) {
    auto song_id = as_int64(member(r, "song_id"));
    auto link = member(r, "link");
    if (!song_id || !link.is_string()) continue;
    // The newest record of a song comes first and settles it; older ones are skipped even when the
    // newest changed nothing.
    if (!handled.insert(*song_id).second) continue;
    auto urn = member(r, "urn");
    std::optional<std::string> urn_text;
    if (urn.is_string()) urn_text = urn.get<std::string>();
    const std::string& l = link.get_ref<const std::string&>();
    // The condition limits the write to songs with no link or with a playlist link ("/sets/"), so
    // a track link already stored stays.
    if (auto st = conn->execute("UPDATE songs SET soundcloud=?2, sc_track=?3 WHERE id=?1 AND (soundcloud='' "
                                "OR soundcloud LIKE '%/sets/%')",
                                *song_id, l, urn_text);
        !st)
      return fail(st.error());
    if (conn->changes() > 0)
      linked.push_back(Json{{"song", member(r, "song")}, {"title", member(r, "title")}});
    // The link is read back because the update may have changed nothing. A song that already had
    // exactly this link is still checked for its online bounce, while one with another link is
    // left alone.
    auto now = conn->query_text("SELECT soundcloud FROM songs WHERE id=?1", *song_id);
    if (!now) return fail(now.error());
    if (*now && **now == l)
      if (auto marked = mark_if_current(*conn, *song_id, r); !marked) return fail(marked.error());
  }
  log(app, "autolink", Json{{"linked", linked.size()}, {"tracks", records.size()}});
  // The event depends on new links alone; a bounce that was only marked as online does not send
  // it.
  if (!linked.empty()) app.emit("bounces-changed", Json::object());
  return Json{{"linked", std::move(linked)}, {"tracks", records.size()}};
}

}  // namespace keldrin::soundcloud
