/*
 * Writes analytics items into the content tables, one savepoint per item. The posts are read once
 * into an indexed list; each item is then looked up there by media id, address, or caption and
 * time. Failing that, it joins a version posted on another network or becomes an imported video.
 * Whichever post results is completed, gets its figures and goes back into the list, so later
 * items of the same call can match it. A TikTok item imported first can thus give its version to a
 * YouTube item with the same caption a day later.
 */
#include "content/stats_apply.h"

#include <algorithm>
#include <limits>

#include "content/text_keys.h"
#include "core/savepoint.h"

namespace keldrin::content {

namespace {

constexpr std::int64_t kCaptionWindow = 129'600'000;  // 36 h
// One below the window, so an untimed post still passes the window test but ranks behind nearer
// ones. Against a timed post 29 h away the gap is 25,199,999 ms, over `kAmbiguous`, and the timed
// post wins; at 30 h it is 21,599,999 ms and neither does.
constexpr std::int64_t kNoTime = kCaptionWindow - 1;  // the distance of a post without a time
constexpr std::int64_t kAmbiguous = 21'600'000;       // 6 h
constexpr std::int64_t kSameMoment = 900'000;         // closer than this, captions need not agree
constexpr std::int64_t kDay = 86'400'000;

// The subtraction runs in 128 bits because two far-apart 64-bit times can differ by more than 64
// bits hold; such a distance is clamped to the maximum and so falls outside every window used
// here.
std::int64_t distance(std::int64_t a, std::int64_t b) {
  const __int128 d = static_cast<__int128>(a) - b;
  const __int128 m = d < 0 ? -d : d;
  return m > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(m);
}

// The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would share one
// key.
std::string slot(std::string_view platform, std::string_view value) {
  std::string k(platform);
  k += '\0';
  k += value;
  return k;
}

// The item's caption key, made only when a pass needs it (a text may be megabytes long).
class ItemKey {
 public:
  // Keeps a reference, so the Stat must outlive this object.
  explicit ItemKey(const Stat& s) : stat_(s) {}
  const std::string& get() {
    if (!key_) key_ = hook_key(stat_.text);
    return *key_;
  }

 private:
  const Stat& stat_;
  std::optional<std::string> key_;
};

// Needs `s.at` to be set, which match_with checks. Keeps the two nearest candidates, because the
// choice depends on how clearly the first beats the second.
const PostRef* by_caption_and_time(const Stat& s, const Posts& posts, ItemKey& key) {
  struct Near {
    const PostRef* post = nullptr;
    std::int64_t d = std::numeric_limits<std::int64_t>::max();
  } best, second;
  const bool instagram = s.network == "instagram";
  for (const PostRef& p : posts.list()) {
    if (p.platform != s.network) continue;
    // A post that already has a media id is left to the look-up by id, except an Instagram post
    // still lacking its permalink.
    if (p.media_id && !(instagram && !p.permalink)) continue;
    const std::int64_t d = p.at ? distance(*p.at, *s.at) : kNoTime;
    // The time test comes first, so the caption key is built only once some post lies inside the
    // window.
    if (d >= kCaptionWindow || !keys_match(p.key, key.get())) continue;
    // Ties keep read order: a later post of the same distance never goes first.
    if (d < best.d) {
      // The former best has to move down before it is replaced, or the ambiguity test below would
      // miss it.
      second = best;
      best = {&p, d};
    } else if (d < second.d) {
      second = {&p, d};
    }
  }
  // Distances of 1 h and 5 h differ by 4 h and give no match; 1 h and 8 h differ by 7 h and give
  // the first. Equal distances differ by 0, so a tie gives none either.
  if (second.post && second.d - best.d <= kAmbiguous) return nullptr;
  return best.post;
}

// The nearest post of the listed networks within the window; wide windows need agreeing captions.
const PostRef* nearest(const Stat& s, const Posts& posts, ItemKey& key,
                       std::initializer_list<std::string_view> platforms, std::int64_t window) {
  const PostRef* found = nullptr;
  // Starting at the window makes one comparison do both jobs: a post must be strictly inside it
  // and strictly nearer than the last one found, so the first read wins a tie.
  std::int64_t found_d = window;
  for (const PostRef& p : posts.list()) {
    if (!p.at || std::find(platforms.begin(), platforms.end(), p.platform) == platforms.end()) continue;
    const std::int64_t d = distance(*p.at, *s.at);
    if (d >= found_d) continue;
    if (window > kSameMoment && !keys_match(p.key, key.get())) continue;
    found = &p;
    found_d = d;
  }
  return found;
}

// A version already published on another network that this item is the same clip of.
const PostRef* across_networks(const Stat& s, const Posts& posts, ItemKey& key) {
  // nearest reads `s.at` without checking it.
  if (!s.at) return nullptr;
  if (s.network == "tiktok" || s.network == "youtube")
    return nearest(s, posts, key, {"instagram", "tiktok", "youtube"}, 3 * kDay);
  if (s.network == "facebook") {
    // Ten minutes is below `kSameMoment`, so this pass goes by time alone. Only when it finds
    // nothing does the 36 h pass run, which needs agreeing captions.
    if (auto p = nearest(s, posts, key, {"instagram"}, 600'000)) return p;
    return nearest(s, posts, key, {"instagram"}, kCaptionWindow);
  }
  return nullptr;
}

std::string_view post_type(std::string_view network) {
  if (network == "tiktok") return "post";
  if (network == "youtube") return "short";
  return "reel";
}

// How old the latest snapshot must be before a new row is started: 5.5 h in the first 7 days after
// publication, 23 h up to day 37, then 7 days. A publication time in the future gives a negative
// age and takes the shortest gap.
std::int64_t snapshot_gap(std::optional<std::int64_t> published, std::int64_t now) {
  if (!published) return 7 * kDay;
  const __int128 age = static_cast<__int128>(now) - *published;
  if (age <= 7 * kDay) return 19'800'000;
  if (age <= 37 * kDay) return 82'800'000;
  return 7 * kDay;
}

// The statements of one call, each prepared the first time it is needed and kept for the rest of
// the call: preparing them again for every item would cost more than running them.
class Store {
 public:
  explicit Store(db::Connection& c) : c_(c) {}

  // The item's time fills both the scheduled and the published column. The row id must be read
  // before another insert on this connection replaces it.
  Result<std::int64_t> insert_post(const Stat& s, std::int64_t variant_id, const std::string& caption) {
    if (auto r = run(kInsertPost, variant_id, s.network, post_type(s.network), caption, s.at, s.id, s.url);
        !r)
      return fail(r.error());
    return c_.last_insert_rowid();
  }

  // A clip of another network's version: a new post under that version, with its caption.
  Result<PostRef> join_version(const Stat& s, std::int64_t variant_id) {
    auto caption = first_row(
        kCaption, [](db::Statement& st) { return st.text(0); }, variant_id);
    if (!caption) return fail(caption.error());
    // The version came from the loaded list, so a missing row is an error that ends the call, not
    // a skip.
    if (!*caption) return fail(db::no_rows);
    auto id = insert_post(s, variant_id, **caption);
    if (!id) return fail(id.error());
    return PostRef{*id, variant_id, s.network, s.id, s.url, s.at, hook_key(**caption)};
  }

  // A clip never tracked here: a video of its own with one version and this post. None when its
  // video was imported before, so that nothing lands on another video.
  Result<std::optional<PostRef>> import_clip(const Stat& s) {
    // The key that recognises an earlier import; the address stands in only when the item has no
    // id. It must stay the same between calls, or the same clip would be imported twice.
    const std::string source = "metricool:" + s.network + ":" + (s.id.empty() ? s.url : s.id);
    auto existing = first_row(
        kVideoBySource, [](db::Statement& st) { return st.int64(0); }, source);
    if (!existing) return fail(existing.error());
    if (*existing) return std::optional<PostRef>{};
    if (auto r = run(kInsertVideo, source, s.duration, s.at); !r) return fail(r.error());
    // At this point the last row id is still the video's; after this insert it is the version's,
    // so the two reads cannot change places.
    if (auto r = run(kInsertVariant, c_.last_insert_rowid(), s.text); !r) return fail(r.error());
    const std::int64_t variant = c_.last_insert_rowid();
    auto id = insert_post(s, variant, s.text);
    if (!id) return fail(id.error());
    return std::optional(PostRef{*id, variant, s.network, s.id, s.url, s.at, hook_key(s.text)});
  }

  // Completes the post, fills its video's length and writes the figures; answers the post as the
  // store now holds it.
  Result<PostRef> complete(PostRef post, const Stat& s, std::int64_t now) {
    // Fills only columns that are NULL and leaves a 'removed' post removed. Changing no row is
    // normal here.
    if (auto r = run(kComplete, post.id, s.url, s.id, s.at); !r) return fail(r.error());
    struct Row {
      std::optional<std::int64_t> published, scheduled;
      std::optional<std::string> media_id, permalink;
      std::optional<double> length;
      std::int64_t video;
    };
    // Read back because values already stored win over the item's; the returned post must show the
    // row, not the item.
    auto row = first_row(
        kPostRow,
        [](db::Statement& st) {
          return Row{st.opt_int64(0), st.opt_int64(1), st.opt_text(2),
                     st.opt_text(3),  st.opt_real(4),  st.int64(5)};
        },
        post.id);
    if (!row) return fail(row.error());
    if (!*row) return fail(db::no_rows);
    const Row& r = **row;
    // The same rule as in load_posts, so a completed post keeps matching as a freshly loaded one
    // would.
    post.at = r.published ? r.published : r.scheduled;
    post.media_id = r.media_id;
    post.permalink = r.permalink;
    std::optional<double> length = r.length;
    if (!length && s.duration) {
      if (auto w = run(kSetLength, *s.duration, r.video); !w) return fail(w.error());
      length = s.duration;
    }
    std::optional<double> watch_pct;
    // A ratio, not a percentage: 9 s watched of a 12 s clip gives 0.75, and 30 s of 12 s would be
    // 2.5 but is capped at 1.5. A zero length is left out to avoid dividing by it.
    if (s.avg_watch && length && *length > 0) watch_pct = std::min(*s.avg_watch / *length, 1.5);

    // MAX returns one row even for a post without metrics, with NULL in it, so both "no row" and
    // "NULL" come out below as no last snapshot.
    auto latest = first_row(
        kLatest, [](db::Statement& st) { return st.opt_int64(0); }, post.id);
    if (!latest) return fail(latest.error());
    const std::optional<std::int64_t> last = *latest ? **latest : std::nullopt;
    Status written;
    // An overwritten row keeps its capture time, so frequent calls cannot put off the next row for
    // ever. For a post published two days ago, a snapshot 4 h old is overwritten and one 6 h old
    // is followed by a new row.
    if (last && static_cast<__int128>(now) - *last < snapshot_gap(r.published, now))
      written = run(kOverwrite, post.id, *last, s.views, s.avg_watch, watch_pct, s.likes, s.comments,
                    s.shares, s.saves, s.skip_rate);
    else
      written = run(kSnapshot, post.id, now, s.views, s.avg_watch, watch_pct, s.likes, s.comments, s.shares,
                    s.saves, s.skip_rate);
    if (!written) return fail(written.error());
    return post;
  }

 private:
  // Indexes both `kSql` and `cache_`: a new query needs its text at the same position, and
  // `kQueries` must stay last as the count.
  enum Query {
    kInsertPost,
    kCaption,
    kVideoBySource,
    kInsertVideo,
    kInsertVariant,
    kComplete,
    kPostRow,
    kSetLength,
    kLatest,
    kOverwrite,
    kSnapshot,
    kQueries
  };
  // A post already complete is not written again: a sync reaches most posts many times.
  static constexpr const char* kSql[kQueries] = {
      "INSERT INTO c_posts(variant_id, platform, post_type, caption, scheduled_at_utc, "
      "published_at_utc, status, platform_media_id, permalink) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'published', ?6, ?7)",
      "SELECT caption FROM c_variants WHERE id=?1",
      "SELECT id FROM c_videos WHERE source_path=?1",
      "INSERT INTO c_videos(source_path, length_sec, status, imported, created_at) "
      "VALUES (?1, ?2, 'posted', 1, ?3)",
      "INSERT INTO c_variants(video_id, variant_no, caption) VALUES (?1, 1, ?2)",
      "UPDATE c_posts SET status=CASE WHEN status='removed' THEN 'removed' ELSE 'published' END, "
      "permalink=COALESCE(permalink, NULLIF(?2, '')), "
      "platform_media_id=COALESCE(platform_media_id, NULLIF(?3, '')), "
      "published_at_utc=COALESCE(published_at_utc, ?4) "
      "WHERE id=?1 AND (status NOT IN ('published', 'removed') "
      "OR (permalink IS NULL AND ?2<>'') OR (platform_media_id IS NULL AND ?3<>'') "
      "OR (published_at_utc IS NULL AND ?4 IS NOT NULL))",
      "SELECT p.published_at_utc, p.scheduled_at_utc, p.platform_media_id, p.permalink, v.length_sec, v.id "
      "FROM c_posts p JOIN c_variants x ON x.id=p.variant_id JOIN c_videos v ON v.id=x.video_id "
      "WHERE p.id=?1",
      "UPDATE c_videos SET length_sec=?1 WHERE id=?2",
      "SELECT MAX(captured_at_utc) FROM c_metrics WHERE post_id=?1",
      "UPDATE c_metrics SET views=?3, avg_watch_sec=?4, watch_pct=?5, likes=?6, comments=?7, shares=?8, "
      "saves=?9, skip_rate=?10 WHERE post_id=?1 AND captured_at_utc=?2",
      "INSERT INTO c_metrics(post_id, captured_at_utc, views, avg_watch_sec, watch_pct, likes, comments, "
      "shares, saves, skip_rate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
  };

  template <class... A>
  Result<db::Statement*> bound(Query q, const A&... args) {
    auto& st = cache_[q];
    if (!st) {
      auto made = c_.prepare(kSql[q]);
      if (!made) return fail(made.error());
      st.emplace(std::move(*made));
    }
    // SQLite refuses to bind a statement that has been stepped and not reset.
    st->reset();
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    return &*st;
  }
  template <class... A>
  Status run(Query q, const A&... args) {
    auto st = bound(q, args...);
    if (!st) return fail(st.error());
    auto r = (*st)->run();
    (*st)->reset();
    return r;
  }
  // The first row read by `read`, or none when there is no row.
  template <class Read, class... A>
  auto first_row(Query q, Read read, const A&... args)
      -> Result<std::optional<decltype(read(std::declval<db::Statement&>()))>> {
    using Row = decltype(read(std::declval<db::Statement&>()));
    auto st = bound(q, args...);
    if (!st) return fail(st.error());
    auto has = (*st)->step();
    std::optional<Row> out;
    // The columns must be read before the reset below, which ends the row.
    if (has && *has) out = read(**st);
    (*st)->reset();
    if (!has) return fail(has.error());
    return out;
  }

  db::Connection& c_;
  std::optional<db::Statement> cache_[kQueries];
};

// Exact evidence goes first: media id, then normalised address, and caption with time only when
// both fail. The result points into the list of `posts`.
const PostRef* match_with(const Stat& s, const Posts& posts, ItemKey& key) {
  if (!s.id.empty())
    if (auto p = posts.by_media(s.network, s.id)) return p;
  if (const std::string norm = norm_url(s.url); !norm.empty())
    if (auto p = posts.by_link(s.network, norm)) return p;
  if (!s.at) return nullptr;
  return by_caption_and_time(s, posts, key);
}

enum class Outcome { matched, added, skipped };

// The list is changed only after the store has accepted every write for the item. Skipped items
// write nothing.
Result<Outcome> apply_one(Store& store, Posts& posts, const Stat& s, std::int64_t now) {
  ItemKey key(s);
  std::optional<PostRef> post;
  Outcome outcome = Outcome::matched;
  if (const PostRef* found = match_with(s, posts, key)) {
    // A copy, since complete changes the post and the list entry must stay as it was until that
    // succeeds.
    post = *found;
  } else if (const PostRef* other = across_networks(s, posts, key)) {
    auto joined = store.join_version(s, other->variant_id);
    if (!joined) return fail(joined.error());
    post = std::move(*joined);
    outcome = Outcome::added;
  } else {
    // Facebook clips are the same reels as Instagram's; one that matched nothing is never a video.
    if (!s.at || s.network == "facebook") return Outcome::skipped;
    auto imported = store.import_clip(s);
    if (!imported) return fail(imported.error());
    // The video was imported before but no post of it matched, so the item is dropped instead of
    // creating a duplicate.
    if (!*imported) return Outcome::skipped;
    post = std::move(**imported);
    outcome = Outcome::added;
  }
  auto done = store.complete(std::move(*post), s, now);
  if (!done) return fail(done.error());
  if (outcome == Outcome::added)
    posts.add(std::move(*done));
  else
    posts.update(*done);
  return outcome;
}

}  // namespace

bool keys_match(std::string_view a, std::string_view b) {
  // Without this, any two posts lacking a usable caption would count as the same.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return a.size() >= 12 && b.size() >= 12 && (a.starts_with(b) || b.starts_with(a));
}

// The pointer is good only until the next add, which may move the whole list.
const PostRef* Posts::by_media(std::string_view platform, std::string_view id) const {
  auto it = by_media_.find(slot(platform, id));
  return it == by_media_.end() ? nullptr : &list_[it->second];
}

// `norm` must already have gone through norm_url, as the indexed addresses have.
const PostRef* Posts::by_link(std::string_view platform, std::string_view norm) const {
  auto it = by_link_.find(slot(platform, norm));
  return it == by_link_.end() ? nullptr : &list_[it->second];
}

void Posts::add(PostRef p) {
  list_.push_back(std::move(p));
  by_id_[list_.back().id] = list_.size() - 1;
  index(list_.size() - 1);
}

// An unknown id is ignored. Index entries under former values are not removed; that suits
// complete, which fills missing ids and addresses but does not replace them.
void Posts::update(const PostRef& p) {
  auto it = by_id_.find(p.id);
  if (it == by_id_.end()) return;
  list_[it->second] = p;
  index(it->second);
}

// The first post in read order keeps a media id or address that several posts share.
void Posts::index(std::size_t i) {
  const PostRef& p = list_[i];
  // Adding in order would need only the insert, but an update can give an earlier post a value
  // that a later one holds: if position 5 has the address and position 2 gains it, the entry moves
  // to 2.
  auto keep_first = [i](std::unordered_map<std::string, std::size_t>& map, std::string k) {
    auto [it, added] = map.try_emplace(std::move(k), i);
    if (!added && i < it->second) it->second = i;
  };
  if (p.media_id) keep_first(by_media_, slot(p.platform, *p.media_id));
  if (p.permalink) keep_first(by_link_, slot(p.platform, norm_url(*p.permalink)));
}

Result<Posts> load_posts(db::Connection& c) {
  auto st = c.prepare(
      "SELECT id, variant_id, platform, platform_media_id, permalink, published_at_utc, scheduled_at_utc, "
      "caption "
      "FROM c_posts WHERE status IN ('published', 'scheduled', 'removed') ORDER BY id");
  if (!st) return fail(st.error());
  // True for NULL, which leaves `out` unset, and false only for a value that is present but does
  // not read.
  auto opt_text = [&](int col, std::optional<std::string>& out) {
    if (st->is_null(col)) return true;
    out = st->strict_text(col);
    return out.has_value();
  };
  auto opt_int = [&](int col, std::optional<std::int64_t>& out) {
    if (st->is_null(col)) return true;
    out = st->strict_int64(col);
    return out.has_value();
  };
  Posts posts;
  for (;;) {
    auto row = st->step();
    // A failing step ends the load, whereas a bad value further down drops just its own row.
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = st->strict_int64(0), variant = st->strict_int64(1);
    auto platform = st->strict_text(2), caption = st->strict_text(7);
    PostRef p;
    std::optional<std::int64_t> published, scheduled;
    if (!id || !variant || !platform || !caption || !opt_text(3, p.media_id) || !opt_text(4, p.permalink) ||
        !opt_int(5, published) || !opt_int(6, scheduled))
      continue;
    p.id = *id;
    p.variant_id = *variant;
    p.platform = std::move(*platform);
    p.at = published ? published : scheduled;
    p.key = hook_key(*caption);
    posts.add(std::move(p));
  }
  return posts;
}

// Stops at the item's own network: it does not look for a version elsewhere, as apply_one does.
const PostRef* match_post(const Stat& s, const Posts& posts) {
  ItemKey key(s);
  return match_with(s, posts, key);
}

Result<StatCounts> apply_stats(db::Connection& c, const std::vector<Stat>& stats, std::int64_t now_ms) {
  auto posts = load_posts(c);
  if (!posts) return fail(posts.error());
  StatCounts counts;
  // Lives outside the loop so its prepared statements serve all items.
  Store store(c);
  for (const Stat& s : stats) {
    auto sp = db::Savepoint::begin(c);
    if (!sp) return fail(sp.error());
    auto outcome = apply_one(store, *posts, s, now_ms);
    // Returning here leaves the savepoint unreleased, so the item's partial writes do not stay.
    // The list may then differ from the store, but it is discarded with the call.
    if (!outcome) return fail(outcome.error());
    if (auto r = sp->release(); !r) return fail(r.error());
    // Counted only after the release has succeeded; on a failure no counts are returned, even
    // though earlier items stay written.
    switch (*outcome) {
      case Outcome::matched:
        ++counts.matched;
        break;
      case Outcome::added:
        ++counts.added;
        break;
      case Outcome::skipped:
        ++counts.skipped;
        break;
    }
  }
  return counts;
}

}  // namespace keldrin::content
