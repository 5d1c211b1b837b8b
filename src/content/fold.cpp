/*
 * Joins posts imported for Instagram and Facebook to the version with a matching caption that is
 * on TikTok or YouTube, then deletes the import they came from. merge_manual_meta reads the
 * orphans and the targets first, narrows the targets by time, caption key and length, scores the
 * rest by shared words, and has fold move each matched orphan's posts to its best target. The
 * targets are a snapshot that is not read again after a move, so claims records what each version
 * gains during the run. A database error ends the run, while a row with unexpected column types is
 * skipped.
 */
#include "content/fold.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "content/captions.h"
#include "content/rows.h"
#include "content/settings.h"
#include "content/text_keys.h"
#include "core/savepoint.h"

namespace keldrin::content {
namespace {

// Three days in milliseconds, applied on both sides of the orphan's time with the ends included.
constexpr std::int64_t kWindowMs = 259'200'000;
// In bytes of the key. A shorter key counts as a prefix match only from this length on, as a few
// common opening words would join unrelated captions.
constexpr std::size_t kMinPrefix = 12;
constexpr double kLengthSlack = 1.5;

// The time is that of publishing, else the scheduled one, and empty when the post has neither.
struct Post {
  std::int64_t id;
  std::string network;
  std::optional<std::int64_t> at;
  std::string caption;
};

// An imported video together with its single version. Both rows are deleted once the posts have
// moved.
struct Orphan {
  std::int64_t video_id;
  std::int64_t version_id;
  std::optional<double> length;
  std::optional<std::int64_t> song_id;
  std::vector<Post> posts;
};

using Words = std::vector<std::string>;  // sorted, without repeats

// A version that posts can be moved to. Its time is the earliest among its TikTok and YouTube
// posts, but its networks cover published and scheduled posts on every platform, so one that
// already has Instagram is seen as taken.
struct Target {
  std::int64_t version_id;
  std::int64_t video_id;
  std::int64_t at;
  std::optional<double> length;
  std::optional<std::int64_t> song_id;
  std::string key;
  std::set<std::string> networks;
  std::string caption;  // as stored
};

// A column that must hold a number or nothing; none inside means the row is unreadable.
std::optional<std::optional<double>> opt_number(const db::Statement& st, int c) {
  switch (st.type(c)) {
    case SQLITE_NULL: return std::optional<double>{};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return std::optional<double>{st.real(c)};
    default: return std::nullopt;
  }
}
// The outer optional says whether the column was readable, the inner one whether it held a value.
// NULL is a valid answer, but a real number or a text makes the caller skip the row.
std::optional<std::optional<std::int64_t>> opt_integer(const db::Statement& st, int c) {
  switch (st.type(c)) {
    case SQLITE_NULL: return std::optional<std::int64_t>{};
    case SQLITE_INTEGER: return std::optional<std::int64_t>{st.int64(c)};
    default: return std::nullopt;
  }
}

// Words shorter than two bytes are dropped. The result must be sorted and without repeats, because
// bucket walks two such lists in step.
Words word_set(std::string_view text) {
  std::string n = norm(text);
  Words out;
  std::size_t i = 0;
  while (i < n.size()) {
    auto b = n.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    auto e = n.find(' ', b);
    if (e == std::string::npos) e = n.size();
    if (e - b >= 2) out.emplace_back(n, b, e - b);
    i = e;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// 20 × the Jaccard index, rounded halves away from zero.
long bucket(const Words& a, const Words& b) {
  // Without this, two empty sets would divide zero by zero.
  if (a.empty() || b.empty()) return 0;
  std::size_t both = 0;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
    if (*i < *j)
      ++i;
    else if (*j < *i)
      ++j;
    else
      ++both, ++i, ++j;
  }
  // The union counts shared words once. Sets of 5 and 6 words with 3 in common give 8, and 20 × 3
  // / 8 = 7.5 becomes bucket 8. The coarse steps let nearly equal captions tie, so that the time
  // gap decides between them.
  const std::size_t either = a.size() + b.size() - both;
  return std::lround(20.0 * static_cast<double>(both) / static_cast<double>(either));
}

// Equal keys match at any length. Otherwise the shorter must begin the longer, which covers a
// caption cut short on one network. An empty key matches nothing, not even another empty one.
bool keys_match(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return shorter.size() >= kMinPrefix && longer.starts_with(shorter);
}

// An orphan comes from a "metricool:" import, has exactly one version and at least one post, and
// has no post outside Instagram and Facebook. One version a video matters because fold deletes the
// video along with it.
Result<std::vector<Orphan>> read_orphans(db::Connection& c) {
  auto st = c.prepare(
      "SELECT v.id, x.id, v.length_sec, v.song_id FROM c_videos v JOIN c_variants x ON x.video_id=v.id "
      "WHERE v.imported=1 AND v.source_path LIKE 'metricool:%' "
      "AND (SELECT COUNT(*) FROM c_variants WHERE video_id=v.id)=1 "
      "AND NOT EXISTS(SELECT 1 FROM c_posts p WHERE p.variant_id=x.id AND p.platform NOT IN ('instagram','facebook')) "
      "AND EXISTS(SELECT 1 FROM c_posts p WHERE p.variant_id=x.id) ORDER BY v.id");
  if (!st) return fail(es(st.error()));
  std::vector<Orphan> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) break;
    auto video = st->strict_int64(0), version = st->strict_int64(1);
    auto length = opt_number(*st, 2);
    auto song = opt_integer(*st, 3);
    if (!video || !version || !length || !song) continue;
    out.push_back(Orphan{*video, *version, *length, *song, {}});
  }
  auto posts = c.prepare(
      "SELECT id, platform, COALESCE(published_at_utc, scheduled_at_utc), caption FROM c_posts WHERE variant_id=?1 "
      "ORDER BY id");
  if (!posts) return fail(es(posts.error()));
  for (auto& o : out) {
    // The one statement serves every orphan, and SQLite refuses a new binding until the statement
    // has been reset.
    posts->reset();
    if (auto b = posts->bind(1, o.version_id); !b) return fail(es(b.error()));
    for (;;) {
      auto row = posts->step();
      if (!row) return fail(es(row.error()));
      if (!*row) break;
      auto id = posts->strict_int64(0);
      auto network = posts->strict_text(1);
      auto at = opt_integer(*posts, 2);
      auto caption = posts->strict_text(3);
      if (!id || !network || !at || !caption) continue;
      o.posts.push_back(Post{*id, std::move(*network), *at, std::move(*caption)});
    }
  }
  return out;
}

// The join to posts picks versions with a published or scheduled post on TikTok or YouTube and
// supplies the earliest time. The inner SELECT gathers networks without that platform limit.
Result<std::vector<Target>> read_targets(db::Connection& c) {
  auto st = c.prepare(
      "SELECT x.id, x.video_id, MIN(COALESCE(p.published_at_utc, p.scheduled_at_utc)), x.caption, v.length_sec, "
      "v.song_id, (SELECT GROUP_CONCAT(platform) FROM c_posts q WHERE q.variant_id=x.id AND q.status IN "
      "('published','scheduled')) FROM c_variants x JOIN c_videos v ON v.id=x.video_id JOIN c_posts p ON "
      "p.variant_id=x.id WHERE p.platform IN ('tiktok','youtube') AND p.status IN ('published','scheduled') "
      "GROUP BY x.id ORDER BY x.id");
  if (!st) return fail(es(st.error()));
  std::vector<Target> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) break;
    auto version = st->strict_int64(0), video = st->strict_int64(1);
    auto at = opt_integer(*st, 2);
    auto caption = st->strict_text(3);
    auto length = opt_number(*st, 4);
    auto song = opt_integer(*st, 5);
    if (!version || !video || !at || !caption || !length || !song) continue;
    // The initializers run from left to right, so hook_key reads the caption before the last one
    // moves it away. A version without a time is given 0.
    Target t{*version, *video, at->value_or(0), *length, *song, hook_key(*caption), {}, std::move(*caption)};
    std::string joined = st->opt_text(6).value_or("");
    // The list can repeat a platform: "tiktok,youtube,tiktok" becomes a set of two. An empty list
    // passes through once and adds nothing.
    for (std::size_t i = 0; i <= joined.size();) {
      auto e = joined.find(',', i);
      if (e == std::string::npos) e = joined.size();
      if (e > i) t.networks.emplace(joined, i, e - i);
      i = e + 1;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The fold's statements, prepared once a run.
struct FoldStatements {
  // The members stand in the same order as the SQL texts in prepare_fold, which fills them by
  // position. A change to one order needs the same change to the other.
  db::Statement drop_planned, move, song, length, drop_version, drop_video;
};

Result<FoldStatements> prepare_fold(db::Connection& c) {
  const char* sql[] = {
      "DELETE FROM c_posts WHERE variant_id=?1 AND platform=?2 AND status IN ('draft','failed')",
      "UPDATE c_posts SET variant_id=?1 WHERE id=?2",
      "UPDATE c_videos SET song_id=?1 WHERE id=?2",
      "UPDATE c_videos SET length_sec=?1 WHERE id=?2",
      "DELETE FROM c_variants WHERE id=?1",
      "DELETE FROM c_videos WHERE id=?1",
  };
  std::vector<db::Statement> st;
  for (const char* q : sql) {
    auto p = c.prepare(q);
    if (!p) return fail(es(p.error()));
    st.push_back(std::move(*p));
  }
  return FoldStatements{std::move(st[0]), std::move(st[1]), std::move(st[2]),
                        std::move(st[3]), std::move(st[4]), std::move(st[5])};
}

// Resets before binding because the statements are reused for each post and orphan, and again
// after running so that none stays active when the savepoint is released.
template <class... A>
Status run(db::Statement& st, const A&... args) {
  st.reset();
  if (auto b = st.bind_all(args...); !b) return fail(es(b.error()));
  auto r = st.run();
  st.reset();
  if (!r) return fail(es(r.error()));
  return {};
}

// Moves one orphan into a target inside a savepoint. The claims and the count change only after
// the release, so a fold that fails part way leaves both as they were.
Status fold(db::Connection& c, FoldStatements& q, const Orphan& o, const Target& t, std::set<std::string>& claims,
            std::uint64_t& moved) {
  auto sp = db::Savepoint::begin(c);
  if (!sp) return fail(es(sp.error()));
  std::uint64_t n = 0;
  for (const auto& p : o.posts) {
    // A draft or failed post on the target for this network gives way to the imported one.
    // Published and scheduled posts are not touched; the caller has already ruled out targets that
    // have one on this network.
    if (auto r = run(q.drop_planned, t.version_id, p.network); !r) return r;
    if (auto r = run(q.move, t.version_id, p.id); !r) return r;
    ++n;
  }
  // The orphan's song and length only fill gaps. A value the target already has is kept.
  if (!t.song_id && o.song_id)
    if (auto r = run(q.song, *o.song_id, t.video_id); !r) return r;
  if (!t.length && o.length)
    if (auto r = run(q.length, *o.length, t.video_id); !r) return r;
  // The version and video go last, after the posts have been pointed at the target, and the
  // version before the video it refers to.
  if (auto r = run(q.drop_version, o.version_id); !r) return r;
  if (auto r = run(q.drop_video, o.video_id); !r) return r;
  if (auto r = sp->release(); !r) return fail(es(r.error()));
  for (const auto& p : o.posts) claims.insert(p.network);
  moved += n;
  return {};
}

// Subtracts as unsigned because the distance between two int64 values can exceed INT64_MAX; the
// larger minus the smaller fits in 64 unsigned bits.
std::uint64_t gap_of(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

Result<std::uint64_t> merge_manual_meta(db::Connection& c) {
  auto orphans = read_orphans(c);
  if (!orphans) return fail(orphans.error());
  if (orphans->empty()) return std::uint64_t{0};
  auto found = read_targets(c);
  if (!found) return fail(found.error());
  const std::vector<Target>& targets = *found;

  // Targets by time, to find those within the window of an orphan without walking them all.
  std::vector<std::size_t> by_time(targets.size());
  for (std::size_t i = 0; i < by_time.size(); ++i) by_time[i] = i;
  std::stable_sort(by_time.begin(), by_time.end(), [&](auto a, auto b) { return targets[a].at < targets[b].at; });

  // An orphan that has at least one candidate, with what scoring needs. The pointer refers into
  // the orphans vector, which must not change until the last fold is done.
  struct Pending {
    const Orphan* orphan;
    std::int64_t at;
    std::set<std::string> networks;
    Words words;
    std::vector<std::size_t> candidates;  // ascending: target order
  };
  std::vector<Pending> pending;
  std::vector<bool> wanted(targets.size(), false);
  for (const auto& o : *orphans) {
    // The earliest time among the posts stands for the orphan. With none there is no window to
    // search, and the orphan stays as it is.
    std::optional<std::int64_t> at;
    for (const auto& p : o.posts)
      if (p.at && (!at || *p.at < *at)) at = p.at;
    if (!at) continue;
    std::string key;
    // Takes the first post, in id order, whose caption gives a key. An orphan without one can't be
    // matched.
    for (const auto& p : o.posts)
      if (key = hook_key(p.caption); !key.empty()) break;
    if (key.empty()) continue;
    Pending w{&o, *at, {}, {}, {}};
    for (const auto& p : o.posts) w.networks.insert(p.network);
    // Clamped at the ends of int64, since subtracting or adding the window near them would
    // overflow.
    const std::int64_t low = *at < INT64_MIN + kWindowMs ? INT64_MIN : *at - kWindowMs;
    auto it = std::lower_bound(by_time.begin(), by_time.end(), low,
                               [&](std::size_t i, std::int64_t v) { return targets[i].at < v; });
    const std::int64_t high = *at > INT64_MAX - kWindowMs ? INT64_MAX : *at + kWindowMs;
    for (; it != by_time.end() && targets[*it].at <= high; ++it) {
      const Target& t = targets[*it];
      if (t.video_id == o.video_id || !keys_match(key, t.key)) continue;
      // Length rules a target out only when both are known: 15.0 and 16.5 seconds still match,
      // 15.0 and 16.6 do not.
      if (o.length && t.length && std::fabs(*o.length - *t.length) > kLengthSlack) continue;
      w.candidates.push_back(*it);
      wanted[*it] = true;
    }
    if (w.candidates.empty()) continue;
    // The window search yields candidates by time. They go back to target order because the choice
    // below lets the later one win a full tie.
    std::sort(w.candidates.begin(), w.candidates.end());
    const std::string* longest = nullptr;
    // The longest caption has the most words to compare. Among equal lengths the last post's is
    // taken.
    for (const auto& p : o.posts)
      if (!longest || p.caption.size() >= longest->size()) longest = &p.caption;
    w.words = word_set(longest ? *longest : std::string_view());
    pending.push_back(std::move(w));
  }

  // Compared by the caption Instagram gets, composed before anything moves; the key stays that of
  // the stored caption.
  std::vector<Words> words(targets.size());
  {
    Json s = settings(c);
    auto cta = cta_of(s);
    // Only targets that are a candidate for some orphan get a composed caption; the others keep an
    // empty word set that is never scored.
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (wanted[i])
        words[i] = word_set(caption_for_variant(c, s, "instagram", targets[i].version_id, targets[i].caption, *cta));
  }

  // Networks each version has gained in this run, by version id. Two orphans with Instagram posts
  // can't both go to one version, but one with Instagram and one with Facebook can.
  std::map<std::int64_t, std::set<std::string>> claims;
  std::uint64_t moved = 0;
  if (pending.empty()) return moved;
  auto statements = prepare_fold(c);
  if (!statements) return fail(statements.error());
  for (const auto& w : pending) {
    const Target* best = nullptr;
    long best_bucket = 0;
    std::uint64_t best_gap = 0;
    for (std::size_t i : w.candidates) {
      const Target& t = targets[i];
      if (auto cl = claims.find(t.version_id); cl != claims.end()) {
        bool shared = false;
        for (const auto& n : w.networks) shared = shared || cl->second.contains(n);
        if (shared) continue;
      }
      bool shared = false;
      for (const auto& n : w.networks) shared = shared || t.networks.contains(n);
      if (shared) continue;
      const long b = bucket(w.words, words[i]);
      const std::uint64_t gap = gap_of(t.at, w.at);
      // The higher bucket wins, then the smaller time gap, then the later target. With buckets 8,
      // 8 and 7 and gaps of two hours, one hour and zero, the second is chosen: closeness in time
      // does not make up for a lower bucket.
      if (!best || b > best_bucket || (b == best_bucket && gap <= best_gap)) {
        best = &t;
        best_bucket = b;
        best_gap = gap;
      }
    }
    if (!best) continue;
    // Indexing creates an empty claim set for a version on its first fold. An error stops the run
    // here, and nothing in this function undoes the orphans folded before it.
    if (auto r = fold(c, *statements, *w.orphan, *best, claims[best->version_id], moved); !r) return fail(r.error());
  }
  return moved;
}

}  // namespace keldrin::content
