/*
 * Turns the rows of up to two spreadsheet exports into stored videos, versions, posts and metrics.
 * The Instagram rows are first gathered by media id; the performance rows are then walked in file
 * order, each looking up its Instagram partner and marking its media id as used, and a last loop
 * takes the Instagram rows left over. Both loops fill an ImportRow and pass it to one shared
 * Writer, which tests for duplicates before it inserts anything and adds to one set of counts. The
 * command around this holds the lock and the transaction, and announces the change only after the
 * commit.
 */
#include "content/tracker_import.h"

#include <absl/time/clock.h>

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "content/captions.h"
#include "content/local_time.h"
#include "content/rows.h"
#include "content/settings.h"
#include "content/tracker.h"
#include "core/ascii.h"
#include "core/text.h"
#include "library/util.h"

namespace keldrin::content {

namespace {

// Post time and length are parsed while the file is read, since a matching performance row may
// need them as fallbacks. The other figures stay raw in the cells and are parsed only if no
// performance row claims this media id.
struct IgRow {
  std::optional<std::int64_t> posted;
  std::optional<double> length;
  std::string permalink;
  std::string caption;
  CsvRow cells;  // read with the IG file's header map for the feed flag, last synced and numbers
};

// The Instagram side of an ImportRow. For a row of the performance log the stats and sync time
// come from the log's own columns; for a leftover Instagram row they come from its kept cells.
struct IgPost {
  std::optional<std::int64_t> time;
  RowStats stats;
  std::string media_id;
  std::string permalink;
  bool shared = true;
  std::optional<std::int64_t> last_synced;
};

// One post on another network. The name points at a string literal, so it needs no owner; an empty
// time means the sheet marks the post as done without a usable time.
struct NetworkEntry {
  const char* network;
  std::optional<std::int64_t> at;
};

// The common form both loops produce. The source key is stored as the video's source path and is
// also what a later run compares, so changing how it is built would make old rows look new.
struct ImportRow {
  std::string source_key;
  std::optional<std::int64_t> time;
  std::optional<double> length;
  std::string format, environment, hook, song, caption;
  bool winner = false;
  std::optional<IgPost> ig;
  std::vector<NetworkEntry> networks;
};

std::string text_of(std::optional<std::string_view> c) { return c ? std::string(*c) : std::string(); }

std::optional<std::int64_t> whole(const std::optional<double>& v) {
  // NaN has to go here: it would answer false to both range comparisons below and reach the cast.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  // Cut toward zero; a figure beyond the column's range is no figure.
  const double t = std::trunc(*v);
  // The bounds lie just inside the int64 range, which ends near 9.223e18, because casting a double
  // from outside it is undefined. Within them 12.9 becomes 12 and -3.7 becomes -3.
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The statements of one import, prepared once: a large export reuses them row after row.
class Writer {
 public:
  // Keeps a reference, so the connection must outlive the writer and its prepared statements.
  explicit Writer(db::Connection& c) : c_(c) {}

  // Runs parent before child, as the version needs the video's id and the posts need the
  // version's. A duplicate ends in success with one more skip; an error returns at once and leaves
  // this row's earlier inserts for the caller's rollback.
  Status write(const ImportRow& row, ImportCounts& n) {
    if (row.ig) {
      // The media id is tested apart from the source key, because the same post may already hang
      // on a video stored under another key.
      auto seen =
          exists(ig_seen_,
                 "SELECT EXISTS(SELECT 1 FROM c_posts WHERE platform='instagram' AND platform_media_id=?1)",
                 row.ig->media_id);
      if (!seen) return fail(seen.error());
      if (*seen) return ++n.skipped, Status{};
    }
    // Rows inserted earlier in this run are visible here too, so a key repeated within the files
    // is written once and skipped afterwards.
    auto known =
        exists(key_seen_, "SELECT EXISTS(SELECT 1 FROM c_videos WHERE source_path=?1)", row.source_key);
    if (!known) return fail(known.error());
    if (*known) return ++n.skipped, Status{};

    // Stays null when the song cell is empty or names original audio; the cell's text is stored in
    // the sound column either way.
    std::optional<std::int64_t> song_id;
    const std::string song_key = text::lower_ascii(text::trim(row.song));
    // "original…" names the track's own audio, no song of the library.
    if (!song_key.empty() && !song_key.starts_with("original")) {
      auto id = memo(songs_, song_key, [&] { return song_id_for(c_, row.song); });
      if (!id) return fail(id.error());
      song_id = *id;
    }
    // A row without any date still needs a creation time and gets the moment of the import.
    const std::int64_t created = row.time.value_or(library::now_ms());
    auto video = insert(
        video_,
        "INSERT INTO c_videos(source_path, song_id, sound, format, environment, length_sec, status, winner, "
        "imported, created_at) VALUES(?1,?2,?3,?4,?5,?6,'posted',?7,1,?8)",
        row.source_key, song_id, row.song, row.format, row.environment, row.length,
        std::int64_t{row.winner ? 1 : 0}, created);
    if (!video) return fail(video.error());

    // An empty hook gives a null id without a lookup.
    auto hook_id =
        memo(hooks_, text::lower_ascii(text::trim(row.hook)), [&] { return hook_id_for(c_, row.hook); });
    if (!hook_id) return fail(hook_id.error());
    auto variant = insert(
        variant_, "INSERT INTO c_variants(video_id, hook_id, variant_no, caption) VALUES(?1, ?2, 1, ?3)",
        *video, *hook_id, row.caption);
    if (!variant) return fail(variant.error());
    ++n.videos;

    if (row.ig) {
      const IgPost& ig = *row.ig;
      // The single time is bound once and fills both the scheduled and the published column; it is
      // null when the row has no date.
      auto post =
          insert(ig_post_,
                 "INSERT INTO c_posts(variant_id, platform, post_type, caption, scheduled_at_utc, status, "
                 "platform_media_id, permalink, published_at_utc) "
                 "VALUES(?1,'instagram',?2,?3,?4,'published',?5,?6,?4)",
                 *variant, std::string_view(ig.shared ? "reel" : "trial_reel"), row.caption, ig.time,
                 ig.media_id, ig.permalink);
      if (!post) return fail(post.error());
      ++n.posts;
      const RowStats& s = ig.stats;
      // A metrics row is written only if at least one figure was read, so a post without numbers
      // gets no empty snapshot.
      if (s.views || s.avg_watch || s.likes || s.comments || s.shares || s.saves) {
        std::optional<double> share;
        // A fraction, not a percentage: 6 seconds watched of a 12 second video gives 0.5. It stays
        // null without a positive length, which also keeps the division away from zero.
        if (s.avg_watch && row.length && *row.length > 0) share = *s.avg_watch / *row.length;
        auto m = insert(metrics_,
                        "INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, "
                        "likes, comments, "
                        "shares, saves) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                        *post, ig.last_synced.value_or(library::now_ms()), whole(s.views), s.avg_watch, share,
                        whole(s.likes), whole(s.comments), whole(s.shares), whole(s.saves));
        if (!m) return fail(m.error());
      }
    }
    for (const auto& e : row.networks) {
      const bool youtube = std::string_view(e.network) == "youtube";
      // Only a known time later than now makes the post scheduled; a past or missing time counts
      // as published.
      const bool ahead = e.at && *e.at > library::now_ms();
      auto post = insert(
          net_post_,
          "INSERT INTO c_posts(variant_id, platform, post_type, caption, yt_title, scheduled_at_utc, status) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7)",
          *variant, std::string_view(e.network), std::string_view(youtube ? "short" : "post"), row.caption,
          youtube ? yt_title(row.caption) : std::string(), e.at,
          std::string_view(ahead ? "scheduled" : "published"));
      if (!post) return fail(post.error());
      ++n.posts;
    }
    return {};
  }

 private:
  // Prepares the statement on first use and resets it on each call, so it can be bound again. Once
  // the slot is filled the SQL argument is ignored: one slot must therefore go with one statement
  // text.
  Result<db::Statement*> ready(std::optional<db::Statement>& slot, std::string_view sql) {
    if (!slot) {
      auto st = c_.prepare(sql);
      if (!st) return fail(st.error());
      slot.emplace(std::move(*st));
    }
    slot->reset();
    return &*slot;
  }

  template <class... A>
  Result<bool> exists(std::optional<db::Statement>& slot, std::string_view sql, const A&... args) {
    auto st = ready(slot, sql);
    if (!st) return fail(st.error());
    if (auto b = (*st)->bind_all(args...); !b) return fail(b.error());
    auto r = (*st)->step();
    if (!r) return fail(r.error());
    // The answer is copied out before the reset, which ends the current row.
    const bool yes = *r && (*st)->int64(0) != 0;
    (*st)->reset();
    return yes;
  }

  // The row id belongs to the connection's latest insert, so it is read straight after the run,
  // before another insert can replace it.
  template <class... A>
  Result<std::int64_t> insert(std::optional<db::Statement>& slot, std::string_view sql, const A&... args) {
    auto st = ready(slot, sql);
    if (!st) return fail(st.error());
    if (auto b = (*st)->bind_all(args...); !b) return fail(b.error());
    if (auto r = (*st)->run(); !r) return fail(r.error());
    return c_.last_insert_rowid();
  }

  // Songs and hooks compare by their trimmed text without regard to ASCII case, as their columns
  // do, so within one import a text seen before has the id found then.
  template <class F>
  Result<std::optional<std::int64_t>> memo(std::unordered_map<std::string, std::optional<std::int64_t>>& seen,
                                           const std::string& key, F find) {
    // Handled before the map, so blank text neither calls the finder nor leaves an entry.
    if (key.empty()) return std::optional<std::int64_t>{};
    if (auto it = seen.find(key); it != seen.end()) return it->second;
    auto id = find();
    if (!id) return id;
    // Only successful lookups are kept, including one that found no id; an error is passed on and
    // not remembered.
    seen.emplace(key, *id);
    return id;
  }

  db::Connection& c_;
  std::optional<db::Statement> ig_seen_, key_seen_, video_, variant_, ig_post_, metrics_, net_post_;
  std::unordered_map<std::string, std::optional<std::int64_t>> songs_, hooks_;
};

}  // namespace

void to_json(OJson& j, const ImportCounts& c) {
  j = OJson::object();
  j["posts"] = c.posts;
  j["skipped"] = c.skipped;
  j["videos"] = c.videos;
}

// Either text may be absent. Columns are found by header name, so their order in the sheets does
// not matter, and the Instagram file has to be read first because performance rows look into its
// map.
Result<ImportCounts> import_tracker(db::Connection& c, const std::optional<std::string>& perf_csv,
                                    const std::optional<std::string>& ig_csv, std::string_view zone) {
  // Taken once and in the given zone, so all rows infer their dates from the same day even if
  // midnight passes during the import.
  const absl::CivilDay today = absl::ToCivilDay(absl::Now(), zone_named(zone));
  ImportCounts n;
  Writer w(c);

  std::map<std::string, IgRow> ig_rows;  // by media id: the unused ones are written in this order
  HeaderMap ig_map;
  if (ig_csv) {
    auto read = read_csv(*ig_csv);
    if (auto* err = std::get_if<std::string>(&read)) return fail(std::move(*err));
    auto& rows = std::get<std::vector<CsvRow>>(read);
    auto h = header(rows, "ig media id", "posted at");
    if (!h) return fail("The IG Raw Data CSV has no 'IG Media ID' / 'Posted At' header.");
    // Kept outside this block because the last loop reads the stored cells with it.
    ig_map = std::move(h->second);
    for (std::size_t r = h->first + 1; r < rows.size(); ++r) {
      auto id = cell(rows[r], ig_map, "ig media id");
      // Without a media id a row can be neither joined nor recognised on a later run. This also
      // means the map never holds an empty key.
      if (!id || id->empty()) continue;
      IgRow ig;
      if (auto c = cell(rows[r], ig_map, "posted at")) ig.posted = sheet_time(*c);
      if (auto c = cell(rows[r], ig_map, "length (sec)")) ig.length = num(*c);
      ig.permalink = text_of(cell(rows[r], ig_map, "permalink"));
      ig.caption = text_of(cell(rows[r], ig_map, "caption"));
      // The key is copied out before the next line moves the row away, as the id is a view that
      // may point into it.
      std::string key(*id);
      ig.cells = std::move(rows[r]);
      // When an id occurs twice, the later row replaces the earlier one.
      ig_rows.insert_or_assign(std::move(key), std::move(ig));
    }
  }

  std::set<std::string, std::less<>> used;
  if (perf_csv) {
    auto read = read_csv(*perf_csv);
    if (auto* err = std::get_if<std::string>(&read)) return fail(std::move(*err));
    const auto& rows = std::get<std::vector<CsvRow>>(read);
    auto h = header(rows, "date", "caption");
    if (!h) return fail("The Performance Log CSV has no 'Date' / 'Caption' header row.");
    const HeaderMap& map = h->second;
    for (std::size_t r = h->first + 1; r < rows.size(); ++r) {
      const CsvRow& row = rows[r];
      const std::string date = text_of(cell(row, map, "date"));
      const std::string caption = text_of(cell(row, map, "caption"));
      // Blank filler lines of the sheet are passed over without counting as skipped.
      if (date.empty() && caption.empty()) continue;

      const std::string media_id = text_of(cell(row, map, "ig media id"));
      const IgRow* ig = nullptr;
      if (!media_id.empty())
        if (auto it = ig_rows.find(media_id); it != ig_rows.end()) ig = &it->second;
      const auto day = infer_date(date, today);

      ImportRow out;
      // The exact Instagram time wins over the log's date, which has no hour and is placed at
      // local noon. With neither, the time stays empty.
      if (ig && ig->posted)
        out.time = ig->posted;
      else if (day)
        out.time = local_noon(*day, zone);
      if (auto c = cell(row, map, "length (sec)")) out.length = num(*c);
      if (!out.length && ig) out.length = ig->length;

      const std::string file = text_of(cell(row, map, "file name"));
      // The strongest identity available is used: media id, then file name, then date with the
      // caption's first line. A row with media id 178 gets "import:ig:178" whatever its file name
      // says.
      if (!media_id.empty())
        out.source_key = "import:ig:" + media_id;
      else if (!file.empty())
        out.source_key = "import:file:" + file;
      else
        out.source_key = "import:row:" + date + ":" + first_line(caption);

      // A media id in the log is enough for an Instagram post, even when the Instagram file has no
      // such row; only the fallbacks for time, length and permalink are lost then.
      if (!media_id.empty()) {
        IgPost post;
        post.time = out.time;
        post.stats = row_stats(row, map);
        post.media_id = media_id;
        post.permalink = text_of(cell(row, map, "ig permalink"));
        if (post.permalink.empty() && ig) post.permalink = ig->permalink;
        post.shared = feed_flag(cell(row, map, "shared to feed?"));
        if (auto c = cell(row, map, "ig last synced")) post.last_synced = sheet_time(*c);
        out.ig = std::move(post);
      }
      // The day against which the network cells are read: the row's own date, or today when none
      // could be inferred.
      const absl::CivilDay base = day.value_or(today);
      for (auto [column, network] : {std::pair{"tiktok", "tiktok"}, std::pair{"yt", "youtube"}}) {
        auto p = post_time(cell(row, map, column), base, zone);
        if (p.posted) out.networks.push_back({network, p.at});
      }
      // Marked even when the writer goes on to skip the row, so the last loop does not offer the
      // same media id again. An empty id is harmless here, as no map key is empty.
      used.insert(media_id);

      out.format = text_of(cell(row, map, "format"));
      out.environment = text_of(cell(row, map, "environment"));
      out.hook = text_of(cell(row, map, "hook"));
      out.song = song_text(row, map);
      out.caption = caption;
      out.winner = winner_flag(cell(row, map, "winner?"));
      if (auto st = w.write(out, n); !st) return fail(st.error());
    }
  }

  // Posts the log never mentioned. They carry no hook, song, format or winner flag, so those keep
  // their defaults.
  for (auto& [media_id, ig] : ig_rows) {
    if (used.contains(media_id)) continue;
    ImportRow out;
    // Must keep the same form as the key built for performance rows, so that a post is recognised
    // whichever file brought it.
    out.source_key = "import:ig:" + media_id;
    out.time = ig.posted;
    out.length = ig.length;
    out.caption = ig.caption;
    IgPost post;
    post.time = ig.posted;
    post.stats = row_stats(ig.cells, ig_map);
    post.media_id = media_id;
    post.permalink = ig.permalink;
    post.shared = feed_flag(cell(ig.cells, ig_map, "shared to feed?"));
    if (auto c = cell(ig.cells, ig_map, "last synced")) post.last_synced = sheet_time(*c);
    out.ig = std::move(post);
    if (auto st = w.write(out, n); !st) return fail(st.error());
  }
  return n;
}

Result<ImportCounts> content_import(host::App& app, Library& lib, std::optional<std::string> perf_csv,
                                    std::optional<std::string> ig_csv) {
  if (!perf_csv && !ig_csv) return fail("Pick at least one CSV.");
  // Declared before the transaction, so on an early return the transaction is destroyed first and
  // rolls back while the connection is still locked.
  auto conn = lib.conn.lock();
  const std::string zone = tz_of(settings(*conn));
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return fail(es(tx.error()));
  auto counts = import_tracker(*conn, perf_csv, ig_csv, zone);
  // The transaction rolls back as it goes out of scope.
  if (!counts) return fail(counts.error());
  if (auto st = tx->commit(); !st) return fail(es(st.error()));
  app.emit("content-changed", nullptr);
  return *counts;
}

std::optional<std::string> content_pick_csv(host::App& app, std::string title) {
  host::DialogSpec spec;
  spec.pick = host::DialogSpec::Pick::file;
  spec.title = std::move(title);
  spec.filters = {{"CSV", {"csv"}}};
  auto picked = app.pick(spec);
  // A failed dialog, a cancelled one and an empty path all count as no choice.
  if (!picked || picked->empty() || picked->front().empty()) return std::nullopt;
  return library::lossy_utf8(picked->front());
}

}  // namespace keldrin::content
