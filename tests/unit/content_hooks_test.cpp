// The hook library: the ranking, the commands that add, fix, merge, tag and archive hooks, and the
// best past description, on small stores made for each case; the ranking example through
// keldrin-web; hostile stored values; and merges killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "content/hooks.h"
#include "core/process.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::WebProcess;

// A post's latest analytics.
struct Shot {
  std::int64_t views;
  std::optional<std::int64_t> shares = std::nullopt, saves = std::nullopt;
  std::optional<double> skip = std::nullopt;
};

class ContentHooksTest : public CommandTest {
 protected:
  void TearDown() override {
    release();
    CommandTest::TearDown();
  }
  db::Connection& conn() { return **held_; }
  void hold() { held_.emplace(lib->conn.lock()); }
  void release() { held_.reset(); }

  void exec(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::optional<std::int64_t> integer(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->query_int(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->query_text(sql);
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t hook(const std::string& text, const std::string& tags = "[]", bool archived = false) {
    auto c = lib->conn.lock();
    EXPECT_TRUE(c->execute("INSERT INTO c_hooks(text, tags, created_at, archived) VALUES(?1, ?2, 5, ?3)", text, tags,
                           std::int64_t{archived}));
    return c->last_insert_rowid();
  }
  // A version of a new video, with its hook, its video's song and its caption.
  std::int64_t version(std::optional<std::int64_t> hook, std::optional<std::int64_t> song = std::nullopt,
                       const std::string& caption = "") {
    auto c = lib->conn.lock();
    ++videos_;
    EXPECT_TRUE(c->execute("INSERT INTO c_videos(source_path, song_id, created_at) VALUES(?1, ?2, 1)",
                           "/v/" + std::to_string(videos_), song));
    EXPECT_TRUE(c->execute("INSERT INTO c_variants(video_id, hook_id, variant_no, caption) VALUES(?1, ?2, 1, ?3)",
                           c->last_insert_rowid(), hook, caption));
    return c->last_insert_rowid();
  }
  // A post of a version with one analytics row per shot, the last one latest.
  std::int64_t post(std::int64_t version, const std::string& platform, std::vector<Shot> shots,
                    std::optional<std::int64_t> published = std::nullopt,
                    std::optional<std::int64_t> scheduled = std::nullopt) {
    auto c = lib->conn.lock();
    EXPECT_TRUE(c->execute(
        "INSERT INTO c_posts(variant_id, platform, post_type, status, published_at_utc, scheduled_at_utc) "
        "VALUES(?1, ?2, 'reel', 'published', ?3, ?4)",
        version, platform, published, scheduled));
    const std::int64_t id = c->last_insert_rowid();
    std::int64_t at = 1000;
    for (auto& s : shots)
      EXPECT_TRUE(c->execute("INSERT INTO c_metrics(post_id, captured_at_utc, views, shares, saves, skip_rate) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                             id, at += 1000, s.views, s.shares, s.saves, s.skip));
    return id;
  }
  // A hook used once: one version with one post.
  std::int64_t used(const std::string& text, Shot shot, const std::string& platform = "tiktok") {
    std::int64_t h = hook(text);
    post(version(h), platform, {shot});
    return h;
  }

  Json ranking(Json args = Json::object()) { return ok("content_hooks", std::move(args)); }
  static const Json& of(const Json& list, std::int64_t id) {
    for (auto& h : list)
      if (h["id"] == id) return h;
    static const Json none;
    ADD_FAILURE() << "no hook " << id;
    return none;
  }
  static std::vector<std::int64_t> order(const Json& list) {
    std::vector<std::int64_t> out;
    for (auto& h : list) out.push_back(h["id"].get<std::int64_t>());
    return out;
  }
  int changes() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
  Json tags_of(std::int64_t id) {
    auto t = text("SELECT tags FROM c_hooks WHERE id=" + std::to_string(id));
    return t ? Json::parse(*t) : Json();
  }

 private:
  std::optional<decltype(std::declval<Library&>().conn.lock())> held_;
  int videos_ = 0;
};

// ---- The ranking

TEST_F(ContentHooksTest, BaselineIsTheUpperMiddleUseOfTheWholeLibrary) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> views;  // one hook used once per entry, ids from 1
    std::vector<double> scores;       // by hook id
  } cases[] = {
      {"four uses: 300", {100, 200, 300, 400}, {0.33, 0.67, 1.0, 1.33}},
      {"three uses: 200", {100, 200, 300}, {0.5, 1.0, 1.5}},
      {"one use: itself", {50}, {1.0}},
      // A version whose latest views add up to 0 is no use: the baseline is 200, not 100.
      {"zero views left out", {0, 100, 200}, {0.0, 0.5, 1.0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_hooks;");
    std::vector<std::int64_t> ids;
    for (auto v : c.views) ids.push_back(used("hook " + std::to_string(ids.size()), {v}));
    Json list = ranking();
    ASSERT_EQ(list.size(), c.views.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(of(list, ids[i])["score"], c.scores[i]) << i;
    if (c.views[0] == 0) {
      EXPECT_EQ(of(list, ids[0])["uses"], 0);
    }
  }

  // Less than one view in all: the baseline is 1, not the views themselves.
  exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_hooks;");
  std::int64_t h = used("tiny", {0});
  exec("UPDATE c_metrics SET views=0.5");
  EXPECT_EQ(of(ranking(), h)["score"], 0.5);

  // No uses at all: every hook listed at 0, in id order.
  exec("DELETE FROM c_metrics; DELETE FROM c_posts;");
  std::int64_t h2 = hook("second");
  Json list = ranking();
  EXPECT_EQ(order(list), (std::vector<std::int64_t>{h, h2}));
  EXPECT_EQ(of(list, h)["score"], 0.0);
}

TEST_F(ContentHooksTest, SkipAndShareFactors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Shot>> posts;  // of the one version
    Json score, skip, ss_rate;
  } cases[] = {
      {"skip 0", {{"instagram", {300, 0, 0, 0.0}}}, 1.3, 0.0, 0.0},
      {"skip 30", {{"instagram", {300, {}, {}, 30.0}}}, 1.0, 30.0, 0.0},
      {"skip 70", {{"instagram", {300, {}, {}, 70.0}}}, 0.6, 70.0, 0.0},
      {"skip 100", {{"instagram", {300, {}, {}, 100.0}}}, 0.6, 100.0, 0.0},
      // Only Instagram's skip rate counts.
      {"tiktok skip", {{"tiktok", {300, {}, {}, 0.0}}}, 1.0, nullptr, 0.0},
      // The highest of the version's Instagram posts.
      {"two instagram posts", {{"instagram", {100, {}, {}, 10.0}}, {"instagram", {200, {}, {}, 40.0}}}, 0.9, 40.0, 0.0},
      // Shares and saves of 1 % add 40 %; 2.5 % or more double the score; a missing value counts 0.
      {"1 % shares", {{"tiktok", {300, 1, 2}}}, 1.4, nullptr, 0.01},
      {"2.5 % shares", {{"tiktok", {300, 7, {}}}, {"youtube", {0, {}, 1}}}, 2.0, nullptr, 8.0 / 300},
      {"10 % shares", {{"tiktok", {300, 30, {}}}}, 2.0, nullptr, 0.1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_hooks;");
    std::int64_t h = hook("the hook");
    std::int64_t v = version(h);
    for (auto& [platform, shot] : c.posts) post(v, platform, {shot});
    const Json got = of(ranking(), h);
    EXPECT_EQ(got["score"], c.score);
    EXPECT_EQ(got["skip"], c.skip);
    EXPECT_EQ(got["ss_rate"], c.ss_rate);
  }
}

TEST_F(ContentHooksTest, FiguresOfAHookAcrossItsVersions) {
  std::int64_t a = hook("across"), other = hook("other");
  // Two uses; an older analytics row of a post (5000 views) is ignored; a version without
  // analytics and one at 0 views are no uses.
  std::int64_t v1 = version(a), v2 = version(a), v3 = version(a), v4 = version(a);
  post(v1, "instagram", {{5000}, {101, 1, 1, 20.0}}, 7000, 9000);
  post(v2, "tiktok", {{200}}, std::nullopt, 8000);
  post(v2, "instagram", {{99, 1, 0, 40.0}}, 6000);
  post(v4, "tiktok", {{0}}, 99000);
  (void)v3;
  post(version(other), "tiktok", {{1000}});
  Json list = ranking();
  const Json& h = of(list, a);
  EXPECT_EQ(h["uses"], 2);
  EXPECT_EQ(h["avg_views"], 200.0);
  EXPECT_TRUE(h["avg_views"].is_number_float());
  EXPECT_EQ(h["best_views"], 299.0);
  // The latest of each version's earliest time: v1's is 7000, v2's 6000.
  EXPECT_EQ(h["last_use"], 7000);
  EXPECT_EQ(h["skip"], 30.0);
  EXPECT_EQ(h["ss_rate"], 3.0 / 400);
  // Baseline: uses 101+... v1 101 views, v2 299, other 1000 → 299.
  EXPECT_EQ(h["score"], std::round(100 * (200.0 / 299) * (1 + 40 * 3.0 / 400) * 1.0) / 100);
  EXPECT_EQ(order(list), (std::vector<std::int64_t>{other, a}));
}

TEST_F(ContentHooksTest, AveragesRoundHalfAwayFromZero) {
  std::int64_t h = hook("halves");
  post(version(h), "tiktok", {{100}});
  post(version(h), "tiktok", {{201}});
  const Json got = of(ranking(), h);
  EXPECT_EQ(got["avg_views"], 151.0);  // 150.5
  EXPECT_EQ(got["best_views"], 201.0);
}

TEST_F(ContentHooksTest, EqualScoresInIdOrderAndUnusedHooksLast) {
  std::int64_t unused = hook("never used", R"(["b","a"])", true);
  std::int64_t a = used("first", {300});
  std::int64_t b = used("second", {300});
  std::int64_t top = used("third", {600});
  Json list = ranking();
  EXPECT_EQ(order(list), (std::vector<std::int64_t>{top, a, b, unused}));
  Json expected = Json::parse(R"({"archived": true, "avg_views": 0.0, "best_views": 0.0, "created_at": 5,
      "last_use": null, "score": 0.0, "skip": null, "song_avg": null, "song_uses": 0, "ss_rate": null,
      "tags": ["b", "a"], "text": "never used", "uses": 0})");
  expected["id"] = unused;
  EXPECT_EQ(list[3], expected);
}

TEST_F(ContentHooksTest, SongFilter) {
  exec("INSERT INTO c_songs(id, title, created_at) VALUES (1, 'summer', 1), (2, 'winter', 1)");
  std::int64_t h = hook("song hook");
  post(version(h, 1), "tiktok", {{100}});
  post(version(h, 1), "tiktok", {{201}});
  post(version(h, 2), "tiktok", {{900}});
  post(version(h), "tiktok", {{50}});
  struct Case {
    Json song;
    Json song_avg;
    int song_uses;
  } cases[] = {
      {" SUMMER ", 151.0, 2}, {"summer", 151.0, 2}, {"winter", 900.0, 1},
      {"  ", nullptr, 0},     {"autumn", nullptr, 0}, {nullptr, nullptr, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.song.dump());
    Json args = Json::object();
    if (!c.song.is_null()) args["song"] = c.song;
    const Json got = of(ranking(args), h);
    EXPECT_EQ(got["song_avg"], c.song_avg);
    EXPECT_EQ(got["song_uses"], c.song_uses);
    EXPECT_EQ(got["uses"], 4);
  }
  // The song lookup failing is the command's failure.
  exec("ALTER TABLE c_songs RENAME TO gone_songs");
  EXPECT_EQ(error("content_hooks", {{"song", "summer"}}), "no such table: c_songs");
  EXPECT_EQ(ranking().size(), 1u);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(ContentHooksTest, EmptyLibraryAndKeyOrder) {
  EXPECT_EQ(ranking(), Json::array());
  used("one", {10});
  auto r = content::content_hooks(*lib, std::nullopt);
  ASSERT_TRUE(r);
  // A sorted printer changes nothing: the keys are already in byte order.
  std::string text = dump(*r);
  EXPECT_EQ(text, dump(Json::parse(text)));
  EXPECT_EQ(error("content_hooks", {{"song", 5}}).empty(), false);
}

// ---- Editing

TEST_F(ContentHooksTest, EditToAnotherHooksTextMerges) {
  std::int64_t kept = hook("Late Night Drop", R"(["b","a"])", true);  // 1
  std::int64_t gone = hook("late night drop (v2)", R"(["a","c","c"])");
  std::int64_t v1 = version(gone), v2 = version(gone), v3 = version(kept);
  Json answer = ok("content_save_hook", {{"id", gone}, {"text", "  late night drop\n"}});
  EXPECT_EQ(answer, kept);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM c_variants WHERE hook_id=" + std::to_string(kept)), 3);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM c_hooks WHERE id=" + std::to_string(gone)), 0);
  EXPECT_EQ(text("SELECT text FROM c_hooks WHERE id=" + std::to_string(kept)), "Late Night Drop");
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(kept)), 0);
  EXPECT_EQ(tags_of(kept), Json::parse(R"(["b","a","c"])"));
  EXPECT_EQ(changes(), 1);
  (void)v1, (void)v2, (void)v3;

  // Given tags replace the combined ones.
  std::int64_t third = hook("third", R"(["z"])");
  EXPECT_EQ(ok("content_save_hook", {{"id", third}, {"text", "LATE NIGHT DROP"}, {"tags", {"Q"}}}), kept);
  EXPECT_EQ(tags_of(kept), Json::parse(R"(["q"])"));
  EXPECT_EQ(changes(), 2);
}

TEST_F(ContentHooksTest, TagsOfAMerge) {
  // The kept list as stored (its repeats too), then the other's new tags, compared exactly; an
  // unreadable list counts as none.
  struct Case {
    const char* keep;
    const char* gone;
    const char* combined;
  } cases[] = {
      {R"(["b","a"])", R"(["a","c","c"])", R"(["b","a","c"])"},
      {R"(["x","x"])", R"(["X","x"])", R"(["x","x","X"])"},
      {R"(["été"])", R"(["ÉTÉ","été"])", R"(["été","ÉTÉ"])"},
      {"not json", R"(["a"])", R"(["a"])"},
      {R"(["a",1])", R"(["b"])", R"(["b"])"},
      {R"({"a":1})", R"(["b"])", R"(["b"])"},
      {R"(["a"])", "[[[[", R"(["a"])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.keep);
    exec("DELETE FROM c_hooks");
    std::int64_t keep = hook("keep", c.keep), gone = hook("gone", c.gone);
    {
      auto conn = lib->conn.lock();
      ASSERT_TRUE(content::merge_hooks(*conn, keep, gone));
    }
    EXPECT_EQ(text("SELECT tags FROM c_hooks WHERE id=" + std::to_string(keep)), std::string(c.combined));
  }
}

TEST_F(ContentHooksTest, GivenTagsAreTrimmedLowerCasedAndStoredCompact) {
  std::int64_t h = hook("tagged", R"(["old"])");
  struct Case {
    Json tags;
    const char* stored;
  } cases[] = {
      {Json::array({" X ", "", "x"}), R"(["x","x"])"},
      {Json::array(), "[]"},
      {Json::array({"\u3000ÉTÉ\n", "ΣΑΣ", "  "}), R"(["été","σας"])"},
      {Json::array({"b", "a", "b"}), R"(["b","a","b"])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tags.dump());
    EXPECT_EQ(ok("content_save_hook", {{"id", h}, {"text", "tagged"}, {"tags", c.tags}}), h);
    EXPECT_EQ(text("SELECT tags FROM c_hooks WHERE id=" + std::to_string(h)), std::string(c.stored));
  }
  // Without tags (absent or null) the stored list stays.
  ok("content_save_hook", {{"id", h}, {"text", "Tagged"}});
  ok("content_save_hook", {{"id", h}, {"text", "tagged"}, {"tags", nullptr}});
  EXPECT_EQ(tags_of(h), Json::parse(R"(["b","a","b"])"));
  EXPECT_EQ(error("content_save_hook", {{"id", h}, {"text", "tagged"}, {"tags", "a,b"}}).empty(), false);
}

TEST_F(ContentHooksTest, NewHooksAndPlainEdits) {
  std::int64_t seven = hook("Make It Loud");
  std::int64_t twin = hook("Archived Twin", R"(["old"])", true);

  // A new text makes a row; blanks around it are cut.
  Json made = ok("content_save_hook", {{"text", "\n  brand new hook \t"}});
  EXPECT_EQ(text("SELECT text FROM c_hooks WHERE id=" + made.dump()), "brand new hook");
  EXPECT_EQ(tags_of(made.get<std::int64_t>()), Json::array());

  // An archived twin without tags: the same row, untouched.
  EXPECT_EQ(ok("content_save_hook", {{"id", nullptr}, {"text", "archived twin"}}), twin);
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(twin)), 1);
  EXPECT_EQ(text("SELECT text FROM c_hooks WHERE id=" + std::to_string(twin)), "Archived Twin");
  EXPECT_EQ(tags_of(twin), Json::parse(R"(["old"])"));
  // With tags: restored, its tags replaced.
  EXPECT_EQ(ok("content_save_hook", {{"text", "ARCHIVED TWIN"}, {"tags", {"New"}}}), twin);
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(twin)), 0);
  EXPECT_EQ(tags_of(twin), Json::parse(R"(["new"])"));

  // Its own text in other letters: a plain fix.
  EXPECT_EQ(ok("content_save_hook", {{"id", seven}, {"text", "make it LOUD"}}), seven);
  EXPECT_EQ(text("SELECT text FROM c_hooks WHERE id=" + std::to_string(seven)), "make it LOUD");

  // An id of no row changes nothing and is still answered.
  const int before = changes();
  EXPECT_EQ(ok("content_save_hook", {{"id", 999}, {"text", "nobody"}}), 999);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM c_hooks WHERE text='nobody'"), 0);
  EXPECT_EQ(changes(), before + 1);

  // Blank text: refused before anything, no event.
  for (const char* blank : {"", "   ", "\n\u00a0"})
    EXPECT_EQ(error("content_save_hook", {{"id", seven}, {"text", blank}}), "A hook needs some text.");
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(text("SELECT text FROM c_hooks WHERE id=" + std::to_string(seven)), "make it LOUD");
}

TEST_F(ContentHooksTest, ArchiveAndSetTheHookOfAVersion) {
  std::int64_t h = hook("Known Hook");
  std::int64_t archived = hook("shelved", "[]", true);
  std::int64_t v = version(std::nullopt);

  EXPECT_EQ(ok("content_archive_hook", {{"id", h}, {"archived", true}}), nullptr);
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(h)), 1);
  EXPECT_EQ(ok("content_archive_hook", {{"id", h}, {"archived", false}}), nullptr);
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(h)), 0);

  struct Case {
    const char* text;
    std::optional<std::int64_t> hook;  // none: a new row
  } cases[] = {
      {"known hook", h},          // a known text in any letters links it
      {"  SHELVED ", archived},   // an archived one stays archived
      {" \n ", std::nullopt},     // blank clears (checked below)
      {"a fresh one", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ok("content_set_hook", {{"variantId", v}, {"text", c.text}}), nullptr);
    auto got = text("SELECT CAST(hook_id AS TEXT) FROM c_variants WHERE id=" + std::to_string(v));
    if (c.hook)
      EXPECT_EQ(got, std::to_string(*c.hook));
    else if (std::string(c.text).find_first_not_of(" \n") == std::string::npos)
      EXPECT_EQ(got, std::nullopt);
    else
      EXPECT_EQ(got, std::to_string(integer("SELECT id FROM c_hooks WHERE text='a fresh one'").value_or(-1)));
  }
  EXPECT_EQ(integer("SELECT archived FROM c_hooks WHERE id=" + std::to_string(archived)), 1);

  // Ids of no row: no change, no error, still an event; a hook made on the way stays.
  const int before = changes();
  EXPECT_EQ(ok("content_archive_hook", {{"id", 999}, {"archived", true}}), nullptr);
  EXPECT_EQ(ok("content_set_hook", {{"variantId", 999}, {"text", "made for nobody"}}), nullptr);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM c_hooks WHERE text='made for nobody'"), 1);
  EXPECT_EQ(changes(), before + 2);
}

TEST_F(ContentHooksTest, AFailedMergeLosesNothingAndSendsNothing) {
  std::int64_t keep = hook("Keep Me", R"(["a"])"), gone = hook("gone", R"(["b"])");
  std::int64_t v = version(gone);
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON c_hooks BEGIN SELECT RAISE(ABORT, 'hooks stay'); END;");
  EXPECT_EQ(error("content_save_hook", {{"id", gone}, {"text", "keep me"}}), "hooks stay");
  EXPECT_EQ(changes(), 0);
  // The versions moved, both rows are there, and the kept one already has both tags.
  EXPECT_EQ(integer("SELECT hook_id FROM c_variants WHERE id=" + std::to_string(v)), keep);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM c_hooks"), 2);
  EXPECT_EQ(tags_of(keep), Json::parse(R"(["a","b"])"));

  // Any other database failure is the answer's text, and no event.
  exec("DROP TRIGGER no_delete; CREATE TRIGGER no_update BEFORE UPDATE ON c_hooks BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  EXPECT_EQ(error("content_archive_hook", {{"id", keep}, {"archived", true}}), "frozen");
  EXPECT_EQ(error("content_save_hook", {{"id", keep}, {"text", "renamed"}}), "frozen");
  EXPECT_EQ(error("content_save_hook", {{"text", "keep me"}, {"tags", {"x"}}}), "frozen");
  exec("DROP TABLE c_variants");
  EXPECT_EQ(error("content_set_hook", {{"variantId", v}, {"text", "x"}}), "no such table: c_variants");
  EXPECT_EQ(changes(), 0);
}

// ---- The best past description

TEST_F(ContentHooksTest, BestRiffOfTheSameHook) {
  std::int64_t h = hook("When The\ndrop  hits");
  // Best viewed first; a first line of hashtags only is passed over; no analytics count 0.
  post(version(h, std::nullopt, "#fyp #drop\nnot this one"), "tiktok", {{500}});
  post(version(h, std::nullopt, "Second best   line #music\nmore"), "tiktok", {{300}});
  post(version(h, std::nullopt, "third"), "tiktok", {{100}});
  version(h, std::nullopt, "no analytics");
  hold();
  EXPECT_EQ(content::best_riff(conn(), "  when the drop hits "), "Second best line");
  EXPECT_EQ(content::best_riff(conn(), "WHEN\tTHE DROP HITS"), "Second best line");
  release();
  exec("UPDATE c_variants SET caption='#only #tags' WHERE caption<>'no analytics'");
  hold();
  EXPECT_EQ(content::best_riff(conn(), "when the drop hits"), "no analytics");
}

TEST_F(ContentHooksTest, BestRiffExactOnlyWhereTheDatabaseFoldsTheText) {
  // A stored hook with the same words but other punctuation is always found by its words and has
  // more views; the exact text wins only when the database's folding makes it equal.
  struct Case {
    const char* stored;
    const char* typed;
    bool exact;
  } cases[] = {
      {"été Drop\nHITS", "été drop hits", true},      // ASCII capitals and a line break
      {"été  drop hits", "été drop hits", true},      // two blanks become one
      {"ÉTÉ drop hits", "été drop hits", false},      // no non-ASCII capitals
      {"été\tdrop hits", "été drop hits", false},     // a tab is no blank
      {"été   drop hits", "été drop hits", false},    // three blanks fold to two only
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_hooks;");
    post(version(hook(c.stored), std::nullopt, "exact line"), "tiktok", {{10}});
    post(version(hook("été drop hits!!"), std::nullopt, "similar line"), "tiktok", {{20}});
    hold();
    EXPECT_EQ(content::best_riff(conn(), c.typed), c.exact ? "exact line" : "similar line");
    release();
  }
}

TEST_F(ContentHooksTest, BestRiffBySharedWords) {
  auto words = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "w" + std::to_string(i) + " ";
    return s;
  };
  struct Case {
    const char* name;
    std::string stored, typed;
    std::optional<std::string> line;
  } cases[] = {
      // 5 shared of 8: 0.625 (the lone "I" is no word).
      {"0.625", "POV: the drop I made at 4am", "POV: the drop you made at 3am", "stored line"},
      {"exactly 0.45", words(0, 9), words(0, 20), "stored line"},
      {"8 of 18", words(0, 8), words(0, 18), std::nullopt},
      {"single letters and digits", "a b 1 2 c", "a b 1 2 x y", std::nullopt},
      {"lone non-ASCII letters are words", "é ü", "é ü x", "stored line"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM c_metrics; DELETE FROM c_posts; DELETE FROM c_variants; DELETE FROM c_hooks;");
    post(version(hook(c.stored), std::nullopt, "stored line #tag"), "tiktok", {{10}});
    hold();
    EXPECT_EQ(content::best_riff(conn(), c.typed), c.line);
    release();
  }
}

TEST_F(ContentHooksTest, BestRiffTiesAndHashtagLines) {
  std::int64_t close = hook("the bass drops tonight here"), same = hook("the bass drops tonight now");
  // Equal similarity: the version with views beats the one without, wherever it comes.
  post(version(close, std::nullopt, "with views"), "tiktok", {{1}});
  version(same, std::nullopt, "without views");
  // A better match whose only description is hashtags is passed over.
  post(version(hook("the bass drops tonight"), std::nullopt, "#bass #drop"), "tiktok", {{900}});
  hold();
  EXPECT_EQ(content::best_riff(conn(), "the bass drops tonight again"), "with views");
  release();
  exec("UPDATE c_variants SET caption='#x'");
  hold();
  EXPECT_EQ(content::best_riff(conn(), "the bass drops tonight again"), std::nullopt);
  EXPECT_EQ(content::best_riff(conn(), ""), std::nullopt);
  release();
  // A database error is nothing, never a failure.
  exec("DROP TABLE c_metrics");
  hold();
  EXPECT_EQ(content::best_riff(conn(), "the bass drops tonight"), std::nullopt);
}

// ---- Hostile stored values

TEST_F(ContentHooksTest, HostileTagsAndTexts) {
  const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
  std::int64_t deep = hook("deep", nested), deeper = hook("deeper", nested);
  std::int64_t bad = hook("not json", "[\"a\",");
  std::int64_t invalid = used("invalid bytes", {40});
  exec("UPDATE c_hooks SET tags=CAST(X'5B2261FF62225D' AS TEXT) WHERE id=" + std::to_string(invalid));
  // A megabyte of text, saved through the command and ranked.
  std::string big(1 << 20, 'x');
  big.replace(0, 4, "Long");
  Json long_id = ok("content_save_hook", {{"text", big}});
  post(version(long_id.get<std::int64_t>()), "tiktok", {{80}});
  // Bytes that are not UTF-8 in a stored text and in given tags.
  std::int64_t broken = hook(std::string("caf\xc3", 4) + "!");
  {
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::merge_hooks(*c, broken, deeper));
  }
  auto saved = content::content_save_hook(app, *lib, broken, std::string("caf\xc3", 4) + "!",
                                          std::vector<std::string>{std::string("\xff" "A", 2)});
  ASSERT_TRUE(saved) << saved.error();

  auto r = content::content_hooks(*lib, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  Json list = *r;
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(of(list, deep)["tags"], Json::array());
  EXPECT_EQ(of(list, bad)["tags"], Json::array());
  EXPECT_EQ(of(list, invalid)["tags"], Json::array());
  EXPECT_EQ(of(list, long_id.get<std::int64_t>())["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(of(list, long_id.get<std::int64_t>())["uses"], 1);
  EXPECT_EQ(order(list)[0], long_id.get<std::int64_t>());
  EXPECT_EQ(of(list, broken)["tags"], Json::parse("[\"\xef\xbf\xbd" "a\"]"));
  // The answer as a host prints it is valid UTF-8 JSON.
  std::string text = dump(list);
  auto back = parse_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(of(*back, broken)["text"], "caf\xef\xbf\xbd!");
}

// ---- Through keldrin-web, on a store made with the sqlite3 program

TEST(ContentHooksWeb, RankingExample) {
  TempDir home;
  WebProcess web(home);
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  fs::path db;
  for (auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "library.db") db = e.path();
  ASSERT_FALSE(db.empty());
  auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), R"(
    INSERT INTO c_hooks(id, text, tags, created_at) VALUES (1, 'one hundred', '["a"]', 11), (2, 'two hundred', '[]', 12),
      (3, 'three hundred', '["pov","été"]', 13), (4, 'four hundred', '[]', 14), (5, 'never used', 'oops', 15);
    INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/a', 1), (2, '/b', 1), (3, '/c', 1), (4, '/d', 1);
    INSERT INTO c_variants(id, video_id, hook_id, variant_no) VALUES (1, 1, 1, 1), (2, 2, 2, 1), (3, 3, 3, 1), (4, 4, 4, 1);
    INSERT INTO c_posts(id, variant_id, platform, post_type, published_at_utc) VALUES
      (1, 1, 'tiktok', 'post', 1000), (2, 2, 'tiktok', 'post', 2000), (3, 3, 'instagram', 'reel', 3000),
      (4, 4, 'youtube', 'short', 4000);
    INSERT INTO c_metrics(post_id, captured_at_utc, views, shares, saves, skip_rate) VALUES
      (1, 10, 100, NULL, NULL, NULL), (2, 10, 200, NULL, NULL, NULL), (3, 5, 9000, 500, 500, 90),
      (3, 10, 300, 1, 2, 30), (4, 10, 400, NULL, NULL, NULL);
  )"});
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error());

  auto r = web.client().Post("/ipc/content_hooks", "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, dump(Json::parse(r->body)));  // keys in byte order
  Json list = Json::parse(r->body);
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::pair<int, double>> ranked;
  for (auto& h : list) ranked.emplace_back(h["id"].get<int>(), h["score"].get<double>());
  EXPECT_EQ(ranked, (std::vector<std::pair<int, double>>{{3, 1.4}, {4, 1.33}, {2, 0.67}, {1, 0.33}, {5, 0.0}}));
  EXPECT_EQ(list[0], Json::parse(R"({"archived": false, "avg_views": 300.0, "best_views": 300.0, "created_at": 13,
      "id": 3, "last_use": 3000, "score": 1.4, "skip": 30.0, "song_avg": null, "song_uses": 0, "ss_rate": 0.01,
      "tags": ["pov", "été"], "text": "three hundred", "uses": 1})"));
  EXPECT_EQ(list[4], Json::parse(R"({"archived": false, "avg_views": 0.0, "best_views": 0.0, "created_at": 15,
      "id": 5, "last_use": null, "score": 0.0, "skip": null, "song_avg": null, "song_uses": 0, "ss_rate": null,
      "tags": [], "text": "never used", "uses": 0})"));

  // An edit through the same door merges, and the page hears of it.
  auto [status, answer] = web.ipc("content_save_hook", {{"id", 1}, {"text", "FOUR HUNDRED"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, 4);
  auto [s2, after] = web.ipc("content_hooks");
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["id"], 3);
  EXPECT_EQ(after[1]["id"], 4);
  EXPECT_EQ(after[1]["uses"], 2);
  EXPECT_EQ(after[1]["tags"], Json::parse(R"(["a"])"));
}

// ---- Killed during merges

// Merges run in a child killed with SIGKILL at random moments until 100 are done; after every kill
// no version points to a missing hook, the foreign keys hold, and no version was lost.
TEST(ContentHooksCrash, MergesKilledAtRandomMoments) {
  // In memory where the system offers it: a kill needs no disk flush to be survived, and without
  // the flushes a merge is short enough for many kills to land inside one.
  fs::path tmp;
  {
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/keldrin-test-XXXXXX"
                                                     : (fs::temp_directory_path() / "keldrin-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    tmp = tmpl;
  }
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone_dir{tmp};
  constexpr int kPairs = 100, kVersions = 40;
  {
    auto lib = Library::open(tmp / "data");
    ASSERT_TRUE(lib);
    auto c = (*lib)->conn.lock();
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int p = 0; p < kPairs; ++p) {
      ASSERT_TRUE(c->execute("INSERT INTO c_hooks(id, text, tags, created_at) VALUES(?1, ?2, ?3, 1), (?4, ?5, ?6, 1)",
                             std::int64_t{2 * p + 1}, "Keep " + std::to_string(p), R"(["keep"])",
                             std::int64_t{2 * p + 2}, "gone " + std::to_string(p),
                             "[\"gone" + std::to_string(p) + "\"]"));
      ASSERT_TRUE(c->execute("INSERT INTO c_videos(id, source_path, created_at) VALUES(?1, ?2, 1)",
                             std::int64_t{p + 1}, "/v/" + std::to_string(p)));
      for (int v = 0; v < kVersions; ++v)
        ASSERT_TRUE(c->execute("INSERT INTO c_variants(video_id, hook_id, variant_no) VALUES(?1, ?2, ?3)",
                               std::int64_t{p + 1}, std::int64_t{2 * p + 1 + v % 2}, std::int64_t{v + 1}));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }

  std::mt19937 rng(58);
  int kills = 0;
  for (int round = 0; round < 200; ++round) {
    auto c = db::Connection::open(tmp / "data" / "library.db");
    ASSERT_TRUE(c);
    auto left = c->query_int("SELECT COUNT(*) FROM c_hooks WHERE text LIKE 'gone %'");
    ASSERT_TRUE(left && *left);
    if (**left == 0) break;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto lib = Library::open(tmp / "data");
      if (!lib) ::_exit(2);
      testing::TestApp app;
      app.manage(*lib);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      for (int p = 0; p < kPairs; ++p) {
        std::int64_t gone = 2 * p + 2;
        auto there = (*lib)->conn.lock()->query_int("SELECT id FROM c_hooks WHERE id=?1", gone);
        if (!there || !*there) continue;
        if (!content::content_save_hook(app, **lib, gone, "keep " + std::to_string(p), std::nullopt)) ::_exit(4);
        if (::write(ready[1], "m", 1) != 1) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "round " << round;
    // A few whole merges, then a moment inside the next ones: every round moves on, however
    // loaded the machine is.
    for (unsigned n = rng() % 12; n > 0 && ::read(ready[0], &byte, 1) == 1; --n) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "round " << round;
    kills += WIFSIGNALED(status);

    auto fk = c->query_int("SELECT COUNT(*) FROM pragma_foreign_key_check");
    ASSERT_TRUE(fk && *fk);
    EXPECT_EQ(**fk, 0) << "round " << round;
    auto dangling = c->query_int(
        "SELECT COUNT(*) FROM c_variants WHERE hook_id IS NULL OR hook_id NOT IN (SELECT id FROM c_hooks)");
    EXPECT_EQ(**dangling, 0) << "round " << round;
    auto versions = c->query_int("SELECT COUNT(*) FROM c_variants");
    EXPECT_EQ(**versions, kPairs * kVersions);
    // Once a hook has gone, the kept one carries its tag.
    auto lost = c->query_int(
        "SELECT COUNT(*) FROM c_hooks k WHERE k.text LIKE 'Keep %' AND NOT EXISTS (SELECT 1 FROM c_hooks g WHERE "
        "g.id=k.id+1) AND k.tags<>'[\"keep\",\"gone'||((k.id-1)/2)||'\"]'");
    EXPECT_EQ(**lost, 0) << "round " << round;
  }
  auto c = db::Connection::open(tmp / "data" / "library.db");
  ASSERT_TRUE(c);
  EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_hooks"), kPairs);
  EXPECT_EQ(**c->query_int("SELECT COUNT(*) FROM c_variants WHERE hook_id % 2 = 1"), kPairs * kVersions);
  EXPECT_GT(kills, 2);
}

}  // namespace
}  // namespace keldrin
