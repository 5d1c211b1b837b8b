/*
 * Brings the content tables of a database up to date, on an empty database as well as an existing
 * one. `migrate` creates missing tables and indexes, adds the columns in `kAdded` that a table
 * lacks, and finally adds `dm_keyword` and fills it from the captions. Each step tests for what is
 * already there, so it can run repeatedly, and the order matters because the later steps alter and
 * read the tables made by the first.
 */
#include "content/schema.h"

#include <re2/re2.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "core/text.h"

namespace keldrin::content {
namespace {

// IF NOT EXISTS skips a table that is already there whatever its columns, so a column added to
// this text would not reach existing databases; it belongs in `kAdded`. `c_remote_ops` has no
// foreign key, so deleting a video or post does not cascade to its journal entries.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS c_songs (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL UNIQUE COLLATE NOCASE,
  library_song_id INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS c_hooks (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE COLLATE NOCASE,
  tags TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS c_videos (
  id INTEGER PRIMARY KEY,
  source_path TEXT NOT NULL UNIQUE,
  song_id INTEGER REFERENCES c_songs(id),
  sound TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL DEFAULT '',
  environment TEXT NOT NULL DEFAULT '',
  length_sec REAL,
  status TEXT NOT NULL DEFAULT 'inbox',
  winner INTEGER NOT NULL DEFAULT 0,
  imported INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS c_variants (
  id INTEGER PRIMARY KEY,
  video_id INTEGER NOT NULL REFERENCES c_videos(id) ON DELETE CASCADE,
  hook_id INTEGER REFERENCES c_hooks(id),
  variant_no INTEGER NOT NULL,
  caption TEXT NOT NULL DEFAULT '',
  render_path TEXT,
  public_url TEXT,
  rendered_at INTEGER
);
CREATE INDEX IF NOT EXISTS c_variants_video ON c_variants(video_id);
CREATE TABLE IF NOT EXISTS c_posts (
  id INTEGER PRIMARY KEY,
  variant_id INTEGER NOT NULL REFERENCES c_variants(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  post_type TEXT NOT NULL,
  caption TEXT NOT NULL DEFAULT '',
  yt_title TEXT NOT NULL DEFAULT '',
  scheduled_at_utc INTEGER,
  metricool_post_id INTEGER,
  status TEXT NOT NULL DEFAULT 'draft',
  platform_media_id TEXT,
  permalink TEXT,
  published_at_utc INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS c_posts_variant ON c_posts(variant_id);
CREATE INDEX IF NOT EXISTS c_posts_mc ON c_posts(metricool_post_id);
CREATE INDEX IF NOT EXISTS c_posts_media ON c_posts(platform_media_id);
CREATE TABLE IF NOT EXISTS c_remote_ops (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  video_id INTEGER NOT NULL,
  post_ids TEXT NOT NULL DEFAULT '[]',
  remote_id INTEGER,
  media_url TEXT,
  at_utc INTEGER,
  text TEXT,
  new_at_utc INTEGER
);
CREATE TABLE IF NOT EXISTS c_metrics (
  id INTEGER PRIMARY KEY,
  post_id INTEGER NOT NULL REFERENCES c_posts(id) ON DELETE CASCADE,
  captured_at_utc INTEGER NOT NULL,
  views INTEGER,
  avg_watch_sec REAL,
  watch_pct REAL,
  likes INTEGER,
  comments INTEGER,
  shares INTEGER,
  saves INTEGER
);
CREATE INDEX IF NOT EXISTS c_metrics_post ON c_metrics(post_id);
CREATE INDEX IF NOT EXISTS c_metrics_post_at ON c_metrics(post_id, captured_at_utc);
)sql";

// A column that a table may lack, with the statement that adds it. SQLite accepts a NOT NULL
// column on a table with rows only with a non-null default, as `lib_archived` has.
struct Added {
  const char* table;
  const char* column;
  const char* alter;
};
constexpr Added kAdded[] = {
    {"c_metrics", "skip_rate", "ALTER TABLE c_metrics ADD COLUMN skip_rate REAL"},
    {"c_videos", "lib_archived", "ALTER TABLE c_videos ADD COLUMN lib_archived INTEGER NOT NULL DEFAULT 0"},
    {"c_videos", "original_path", "ALTER TABLE c_videos ADD COLUMN original_path TEXT"},
    {"c_songs", "cta_line", "ALTER TABLE c_songs ADD COLUMN cta_line TEXT"},
    {"c_variants", "replaced_by", "ALTER TABLE c_variants ADD COLUMN replaced_by INTEGER"},
    {"c_variants", "cta", "ALTER TABLE c_variants ADD COLUMN cta TEXT"},
};

// The root locale: the default one follows LANG, and under Turkish "VIP" would become "vıp".
std::string trim_lower(const std::string& s) {
  // Makes spellings of one keyword count together: " VIP " and "vip" both give "vip".
  std::string out;
  icu::UnicodeString::fromUTF8(text::trim(s)).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Each song's most frequent direct-message keyword in its captions.
Status fill_dm_keywords(db::Connection& c) {
  // Captures the text between the quotes, straight or curly, in any mix: DM me "VIP" gives VIP.
  // Letter case is ignored and at least one character must stand between the quotes.
  static const RE2 pattern("(?i)\\bdm me\\s*[“\"']([^”\"']+)[”\"']");
  auto st = c.prepare(
      "SELECT v.song_id, x.caption FROM c_variants x JOIN c_videos v ON v.id=x.video_id "
      "WHERE v.song_id IS NOT NULL");
  if (!st) return fail(st.error());
  std::map<std::int64_t, std::map<std::string, int>> counts;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto song = st->strict_int64(0);
    auto caption = st->strict_text(1);
    // A row whose song or caption cannot be read as the expected type is passed over and does not
    // stop the migration.
    if (!song || !caption) continue;
    std::string word;
    // Only the first match in a caption is taken, so each caption adds at most one to a count.
    if (RE2::PartialMatch(*caption, pattern, &word)) ++counts[*song][trim_lower(word)];
  }
  for (auto& [song, words] : counts) {
    // `words` is never empty, since a song gets its entry together with its first word. On a tie
    // the first in byte order wins: "link" and "vip" at 2 each give "link". Songs without a match
    // keep a null keyword.
    auto best = std::max_element(words.begin(), words.end(),
                                 [](auto& a, auto& b) { return a.second < b.second; });
    if (auto r = c.execute("UPDATE c_songs SET dm_keyword=?1 WHERE id=?2", best->first, song); !r) return r;
  }
  return {};
}

}  // namespace

Status migrate(db::Connection& c) {
  if (auto r = c.exec(kTables); !r) return r;
  for (const Added& a : kAdded) {
    // Checked first because SQLite fails on adding a column that exists.
    auto has = c.has_column(a.table, a.column);
    if (!has) return fail(has.error());
    if (!*has)
      if (auto r = c.exec(a.alter); !r) return r;
  }
  auto has = c.has_column("c_songs", "dm_keyword");
  if (!has) return fail(has.error());
  // The column's presence is the mark that the fill has run, so keywords changed later are not
  // overwritten by another pass.
  if (*has) return {};
  // The column and its fill land together: a crash between them would leave it unfilled for good.
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  if (auto r = c.exec("ALTER TABLE c_songs ADD COLUMN dm_keyword TEXT"); !r) return r;
  if (auto r = fill_dm_keywords(c); !r) return r;
  return tx->commit();
}

}  // namespace keldrin::content
