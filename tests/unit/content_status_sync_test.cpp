// The status of the service's posts brought back onto the local posts, against the stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "mc_fixture.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/pulls.h"
#include "content/schedule.h"
#include "content/settings.h"
#include "content/start.h"
#include "content/zones.h"
#include "core/clock.h"
#include "fakes/metricool.h"
#include "library/settings.h"
#include "test_util.h"

using namespace keldrin;
using namespace std::chrono_literals;

namespace {

// 2026-06-01 16:00 UTC.
constexpr std::int64_t kNow = 1'780'329'600'000;

TEST(ZoneQuery, EveryReservedCharacterIsEncoded) {
  // A bare + in a query is commonly decoded as a space, which would turn Etc/GMT+5 into another
  // name. Letters and the hyphen pass unchanged, and an empty name stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Europe/Berlin", "Europe%2FBerlin"},
      {"Etc/GMT+5", "Etc%2FGMT%2B5"},
      {"America/Port-au-Prince", "America%2FPort-au-Prince"},
      {"a&b=c d", "a%26b%3Dc%20d"},
      {"", ""},
  };
  for (auto [zone, want] : cases) EXPECT_EQ(content::zone_query(zone), want) << zone;
}

class StatusSync : public keldrin::testing::McTest {
 protected:
  void SetUp() override {
    McTest::SetUp();
    // The public addresses matter: a listed post whose id no row knows can be tied to a version by
    // its media address.
    sql("INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'scheduled', 0);"
        "INSERT INTO c_variants(id, video_id, variant_no, public_url) VALUES(11, 1, 1, 'https://m/v1.mp4'),"
        " (12, 1, 2, 'https://m/v2.mp4');");
  }
  // A local post: id, version, network, status, remote id.
  void post(std::int64_t id, std::int64_t version, const char* platform, const char* status,
            std::optional<std::int64_t> remote, std::optional<std::int64_t> published = std::nullopt) {
    // The scheduled time 1 and the media id 'old-media' are marks: finding them again after a sync
    // shows that the column was left alone. An empty remote or published value is stored as NULL.
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute(
        "INSERT INTO c_posts(id, variant_id, platform, post_type, status, metricool_post_id, "
        "scheduled_at_utc, published_at_utc, platform_media_id) VALUES(?1, ?2, ?3, 'reel', ?4, ?5, 1, ?6, 'old-media')",
        id, version, platform, status, remote, published));
  }
  // "id status remote error media published" per row.
  std::vector<std::string> rows() {
    auto c = lib->conn.lock();
    // NULL shows as "-" and an empty string as nothing, so an empty error leaves two spaces in a
    // row. The two must stay apart, since StatusTable expects both.
    auto st = c->prepare(
        "SELECT id || ' ' || status || ' ' || coalesce(metricool_post_id, '-') || ' ' || coalesce(error, '-') || ' ' "
        "|| coalesce(platform_media_id, '-') || ' ' || coalesce(published_at_utc, '-') FROM c_posts ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  std::string video_status() {
    auto c = lib->conn.lock();
    return c->query_text("SELECT status FROM c_videos WHERE id = 1")->value_or("");
  }
  std::optional<Json> remote_row() {
    auto c = lib->conn.lock();
    // Empty as long as no sync has stored a list, which RefusedOrUnconfigured relies on.
    return content::raw_setting(*c, "content_remote");
  }
  // Counts since the start of the test, so a test that syncs several times has to compare with an
  // earlier count.
  int count(std::string_view name) {
    int n = 0;
    for (auto& e : app.events()) n += e.event == name;
    return n;
  }
  // The instant is passed in, which fixes the listing window and the stored "at" whatever the real
  // clock shows.
  Result<Json> sync(std::int64_t now = kNow) { return content::sync_status(app, now); }
};

// A remote post: id, networks with their provider fields, the publication time and media.
Json remote(Json id, Json providers, std::string when = "2026-06-02T10:00:00", Json media = Json::array()) {
  // The id and providers are plain Json so that tests can send wrong types. With the default time,
  // 10:00 in Berlin is 08:00Z, or 1780387200000. The text has blank lines and spaces around its
  // first real line, and only "Hook line" is expected from it.
  return {{"id", std::move(id)},
          {"providers", std::move(providers)},
          {"publicationDate", {{"dateTime", when}, {"timezone", "Europe/Berlin"}}},
          {"media", std::move(media)},
          {"text", "\n  Hook line  \nmore"}};
}

TEST_F(StatusSync, WindowAndZoneAsSent) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // The window runs from 14 days before now to 45 days after, written in the local time of the
  // zone. 16:00Z is 18:00 in Berlin. Etc/GMT+5 means UTC-5, since these names carry the opposite
  // sign, which gives 11:00.
  const Case cases[] = {
      {"Europe/Berlin", "start=2026-05-18T18:00:00&end=2026-07-16T18:00:00&timezone=Europe%2FBerlin"},
      {"Etc/GMT+5", "start=2026-05-18T11:00:00&end=2026-07-16T11:00:00&timezone=Etc%2FGMT%2B5"},
      // An unknown name still goes as stored, while the window is read in New York.
      {"Mars/Base", "start=2026-05-18T12:00:00&end=2026-07-16T12:00:00&timezone=Mars%2FBase"},
  };
  for (const auto& c : cases) {
    settings({{"tz", c.tz}});
    // Drops the requests of the previous case, so that exactly one is expected after each sync.
    mc.clear();
    ASSERT_TRUE(sync());
    auto seen = mc.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The raw target proves the encoding and the order of the parameters; the parsed value below
    // proves that it decodes back to the stored name.
    EXPECT_EQ(seen[0].target, std::string("/api/v2/scheduler/posts?") + c.want + "&userId=U&blogId=42") << c.tz;
    EXPECT_EQ(seen[0].params.find("timezone")->second, c.tz);
  }
}

TEST_F(StatusSync, StatusTable) {
  // 2026-06-02 10:00 in Berlin.
  const std::int64_t at = 1'780'387'200'000;
  // Two rows share one remote id here, so a row is found by the id together with its network. Rows
  // 1 and 2 must end with different statuses.
  post(1, 11, "instagram", "scheduled", 100);
  post(2, 11, "facebook", "scheduled", 100);
  post(3, 11, "tiktok", "scheduled", 101);
  post(4, 11, "youtube", "scheduled", 101);
  post(5, 12, "instagram", "scheduled", 102);
  post(6, 12, "facebook", "failed", 102);
  post(7, 12, "tiktok", "removed", 103, 5);
  post(8, 12, "youtube", "scheduled", 104);
  // PUBLISHED, ERROR and DRAFT each have a local status; an unknown or missing one reads as
  // scheduled, which takes row 6 back from failed. ERROR without detailedStatus gets a stock
  // message, while an empty detailedStatus is stored as it is.
  mc.set_remote({
      remote(100, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}, {"id", "ig-1"}},
                               {{"network", "facebook"}, {"status", "ERROR"}}})),
      remote(101, Json::array({{{"network", "tiktok"}, {"status", "ERROR"}, {"detailedStatus", ""}},
                               {{"network", "youtube"}, {"status", "DRAFT"}}})),
      remote(102, Json::array({{{"network", "instagram"}, {"status", "WEIRD"}}, {{"network", "facebook"}}})),
      // An earlier publication time stays, and a numeric media id is no media id.
      remote(103, Json::array({{{"network", "tiktok"}, {"status", "PUBLISHED"}, {"id", 77}}})),
      remote(104, Json::array({{{"network", "youtube"}, {"status", "ERROR"}, {"detailedStatus", "Quota"}}})),
  });
  // "seen" counts remote posts and "updated" counts matched local rows. Row 5 is included although
  // its status stays scheduled.
  EXPECT_EQ(*sync(), Json::parse(R"({"seen":5,"updated":8})"));
  const std::string t = std::to_string(at);
  // Only published rows get a publication time. Row 1 takes it from the remote post, while row 7
  // keeps its earlier 5 and also leaves removed for published.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "1 published 100 - ig-1 " + t,
                        "2 failed 100 Metricool reported an error old-media -",
                        "3 failed 101  old-media -",
                        "4 draft 101 - old-media -",
                        "5 scheduled 102 - old-media -",
                        "6 scheduled 102 - old-media -",
                        "7 published 103 - old-media 5",
                        "8 failed 104 Quota old-media -",
                    }));
  // Linked posts are not listed as made elsewhere.
  EXPECT_EQ(remote_row()->at("posts"), Json::array());
  // The video stays scheduled because some of its posts are not published.
  EXPECT_EQ(video_status(), "scheduled");
}

TEST_F(StatusSync, TheTwoProviderPostAlone) {
  post(1, 11, "instagram", "scheduled", 100);
  post(2, 11, "facebook", "scheduled", 100);
  mc.set_remote({remote(100, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}},
                                          {{"network", "facebook"}, {"status", "ERROR"}}}))});
  // One remote post with two networks counts once as seen and twice as updated.
  EXPECT_EQ(*sync(), Json::parse(R"({"seen":1,"updated":2})"));
}

TEST_F(StatusSync, WhatIsListedAsMadeElsewhere) {
  struct Case {
    const char* name;
    std::vector<Json> answer;
    Json want_posts;
    Json want_answer;
  };
  // The second provider has a number as its network and no status or address. It is passed on with
  // null in the gaps instead of being dropped.
  const Json full = remote(500, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}, {"publicUrl", "u"}},
                                             {{"network", 3}}}));
  // No local posts exist here, so a remote post with a numeric id is listed as made elsewhere. One
  // with a text id, and the bare 7, still count as seen but are left out. Providers that are not a
  // list give empty networks, a time that cannot be read gives null, and a missing text gives "".
  const std::vector<Case> cases = {
      {"empty", {}, Json::array(), {{"seen", 0}, {"updated", 0}}},
      {"text id", {remote("500", Json::array({{{"network", "tiktok"}}}))}, Json::array(), {{"seen", 1}, {"updated", 0}}},
      {"providers kept as sent",
       {full},
       Json::parse(R"([{"at":1780387200000,"id":500,"networks":[{"network":"instagram","status":"PUBLISHED","url":"u"},)"
                   R"({"network":3,"status":null,"url":null}],"text":"Hook line"}])"),
       {{"seen", 1}, {"updated", 0}}},
      {"time that does not read, odd shapes",
       {remote(501, Json{{"network", "tiktok"}}, "someday", 42), Json{{"id", 502}, {"providers", "x"}}, Json(7)},
       Json::parse(R"([{"at":null,"id":501,"networks":[],"text":"Hook line"},)"
                   R"({"at":null,"id":502,"networks":[],"text":""}])"),
       {{"seen", 3}, {"updated", 0}}},
  };
  for (const auto& c : cases) {
    mc.set_remote(c.answer);
    // Events pile up over the cases, so the check below looks for one more than before.
    const int before = count("content-changed");
    EXPECT_EQ(*sync(), c.want_answer) << c.name;
    // The stored row is replaced as a whole on each sync, so nothing from the previous case may
    // remain.
    EXPECT_EQ(*remote_row(), (Json{{"at", kNow}, {"posts", c.want_posts}})) << c.name;
    // The event is raised even when the answer was empty and no row changed.
    EXPECT_EQ(count("content-changed"), before + 1) << c.name;
  }
}

TEST_F(StatusSync, HostileAnswers) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The first body has an object where the list belongs, the second nests 3000 arrays, and the
  // third carries one text of 10 MB without a line break. Each must end in a successful sync with
  // a stored list.
  const std::vector<Case> cases = {
      {"not a list", R"({"data":{"id":1}})"},
      {"deep", R"({"data":[)" + std::string(3000, '[') + std::string(3000, ']') + "]}"},
      {"10 MB text", R"({"data":[{"id":1,"text":")" + std::string(10 << 20, 'x') + R"("}]})"},
  };
  for (const auto& c : cases) {
    fakes::Metricool::Answer a;
    a.body = c.body;
    // A scripted answer gives the exact body bytes, which set_remote, taking parsed posts, does
    // not.
    mc.script("GET /api/v2/scheduler/posts", a);
    auto got = sync();
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    auto stored = remote_row();
    ASSERT_TRUE(stored) << c.name;
    // The allowance of 200 bytes is for the keys around the text; the stored list may not grow
    // beyond what was sent.
    EXPECT_LE(stored->dump().size(), (10u << 20) + 200) << c.name;
  }
  // Read as a list of one post whose first line is the whole text.
  EXPECT_EQ(remote_row()->at("posts")[0].at("text").get<std::string>().size(), 10u << 20);
}

TEST_F(StatusSync, RelinkByMediaAddress) {
  // Rows 1 and 2 belonged to remote post 90, replaced on the service by 95 (same media, Instagram
  // only); row 3 of the other version and row 4 whose old post 91 is still listed stay as they are.
  post(1, 11, "instagram", "scheduled", 90);
  // Post 95 has no Facebook provider, so this row finds no successor and keeps 90 and its time.
  post(2, 11, "facebook", "scheduled", 90);
  // The media address of version 12 is not among those of post 95, so the shared network alone
  // does not move this row.
  post(3, 12, "instagram", "scheduled", 92);
  // Post 95 also has TikTok and the same media, but a row whose own post is still listed must not
  // be taken over. It only receives the new time of post 91.
  post(4, 11, "tiktok", "scheduled", 91);
  mc.set_remote({
      remote(95, Json::array({{{"network", "instagram"}}, {{"network", "tiktok"}}}), "2026-06-03T09:30:00",
             Json::array({"https://m/v1.mp4"})),
      remote(91, Json::array({{{"network", "tiktok"}}})),
  });
  ASSERT_TRUE(sync());
  auto c = lib->conn.lock();
  auto st = c->prepare("SELECT id || ' ' || metricool_post_id || ' ' || scheduled_at_utc FROM c_posts ORDER BY id");
  std::vector<std::string> got;
  while (*st->step()) got.push_back(st->text(0));
  // 2026-06-03 09:30 in Berlin.
  EXPECT_EQ(got, (std::vector<std::string>{"1 95 1780471800000", "2 90 1", "3 92 1", "4 91 1780387200000"}));
  // Post 95 counts as linked once row 1 has moved to it, so it is not listed as made elsewhere.
  // The connection held above is used again, because remote_row() would lock it a second time.
  EXPECT_EQ(content::raw_setting(*c, "content_remote")->at("posts"), Json::array());
}

TEST_F(StatusSync, VideosWhosePostsAllWentOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> posts;  // network, remote status
    const char* video_before;
    const char* want;
  };
  // A scheduled video becomes posted when none of its posts is left unpublished, which is also
  // true of a video without posts. The step goes one way: a later ERROR does not bring a posted
  // video back, and a planned one is not touched.
  const std::vector<Case> cases = {
      {"all published", {{"instagram", "PUBLISHED"}, {"tiktok", "PUBLISHED"}}, "scheduled", "posted"},
      {"one still scheduled", {{"instagram", "PUBLISHED"}, {"tiktok", "PENDING"}}, "scheduled", "scheduled"},
      {"no posts", {}, "scheduled", "posted"},
      {"never moved back", {{"instagram", "ERROR"}}, "posted", "posted"},
      {"other states untouched", {}, "planned", "planned"},
  };
  for (const auto& c : cases) {
    // Clearing the posts lets the ids start from 1 again in each case.
    sql(std::string("DELETE FROM c_posts; UPDATE c_videos SET status = '") + c.video_before + "';");
    Json providers = Json::array();
    std::int64_t id = 1;
    for (auto [network, status] : c.posts) {
      post(id++, 11, network, "scheduled", 100);
      providers.push_back({{"network", network}, {"status", status}});
    }
    mc.set_remote({remote(100, providers)});
    ASSERT_TRUE(sync());
    EXPECT_EQ(video_status(), c.want) << c.name;
  }
  // Published and then marked removed by hand: not every post is out.
  sql("DELETE FROM c_posts; UPDATE c_videos SET status = 'scheduled';");
  post(1, 11, "instagram", "published", 100);
  post(2, 11, "tiktok", "removed", 101);
  // The empty listing matches no row, yet the video is still examined. The removed post alone
  // holds it back.
  mc.set_remote({});
  ASSERT_TRUE(sync());
  EXPECT_EQ(video_status(), "scheduled");
}

TEST_F(StatusSync, APublishedReelRaisesTheDaysReelsOnce) {
  const std::int64_t now = keldrin::now_ms();
  post(1, 11, "instagram", "scheduled", 100);
  // Written in Berlin time because remote() declares that zone; in another zone the publication
  // would land at a different instant.
  const std::string when = content::utc_ms_to_local(now - 3'600'000, "Europe/Berlin");
  mc.set_remote({remote(100, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}}}), when)});
  ASSERT_TRUE(sync(now));
  // The second sync finds the row already published, so it must neither raise the event nor count
  // the reel again.
  ASSERT_TRUE(sync(now));
  int heard = 0;
  for (auto& e : app.events())
    if (e.event == "artist-changed") {
      ++heard;
      EXPECT_EQ(e.payload, Json::parse(R"({"local":true})"));
    }
  EXPECT_EQ(heard, 1);
  auto c = lib->conn.lock();
  // The day is that of the publication, not of the sync: shortly after midnight, an hour ago is
  // still yesterday.
  auto day = c->query_text("SELECT data FROM artist_days WHERE date = ?1", day::local_key(now - 3'600'000));
  ASSERT_TRUE(day && *day);
  EXPECT_EQ(Json::parse(**day).at("reels"), 1);
}

TEST_F(StatusSync, RefusedOrUnconfigured) {
  mc.token = "another";
  EXPECT_EQ(error("content_sync"),
            "Metricool 401 Unauthorized: Invalid token (check the token and user ID; API access needs the Advanced or "
            "Custom plan)");
  // A refused listing must not be stored as an empty one.
  EXPECT_FALSE(remote_row());
  EXPECT_EQ(count("content-changed"), 0);
  settings({{"user_id", ""}});
  EXPECT_EQ(error("content_sync"), "Add your Metricool user ID and brand (blog) ID in Content → Settings.");
  // The one request is the refused one: with the user ID missing, the call ends before anything is
  // sent.
  EXPECT_EQ(mc.seen().size(), 1u);
}

// A remote list that cannot be stored ends the sync, but what it wrote before is on disk and the
// connection is left free for the next writer.
TEST_F(StatusSync, AnUnstoredRemoteListKeepsTheWritesBeforeIt) {
  post(1, 11, "instagram", "scheduled", 100);
  mc.set_remote({remote(100, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}}}))});
  // RAISE(ABORT) undoes only the failing statement and leaves a surrounding transaction open, so
  // the sync itself has to close it on this path.
  sql("CREATE TRIGGER no_remote BEFORE INSERT ON settings WHEN NEW.key = 'content_remote' "
      "BEGIN SELECT RAISE(ABORT, 'no room for the list'); END;");
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no room for the list"), std::string::npos) << r.error();
  EXPECT_EQ(count("content-changed"), 0);
  {
    // A second connection sees only committed data. Reading through the test's own connection
    // would also show writes still waiting in an open transaction.
    auto other = db::Connection::open(app.data_dir() / "library.db");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->query_text("SELECT status FROM c_posts WHERE id = 1")->value_or(""), "published");
    // A transaction left open here would keep the write lock and block other writers.
    EXPECT_FALSE(lib->conn.lock()->in_transaction());
  }
  sql("DROP TRIGGER no_remote;");
  // With the trigger gone the same sync goes through. Post 100 is linked to row 1, so the list is
  // empty.
  ASSERT_TRUE(sync());
  EXPECT_EQ(remote_row()->at("posts"), Json::array());
}

TEST_F(StatusSync, ALostAnswerIsSettledFromTheListing) {
  // A post went out for rows 1 and 2 but its answer was lost: the journal still holds it.
  const std::int64_t at = 1'780'387'200'000;
  // Both rows are failed and have no remote id, so the journal entry is the link to the remote
  // post. It agrees with the listed post in media address, time and text.
  sql("INSERT INTO c_posts(id, variant_id, platform, post_type, caption, status, scheduled_at_utc) VALUES"
      " (1, 11, 'instagram', 'reel', 'Hook line', 'failed', " + std::to_string(at) + "),"
      " (2, 11, 'facebook', 'reel', 'Hook line', 'failed', " + std::to_string(at) + ");"
      "INSERT INTO c_remote_ops(kind, video_id, post_ids, media_url, at_utc, text) VALUES"
      " ('post', 1, '[1,2]', 'https://m/v1.mp4', " + std::to_string(at) + ", 'Hook line');");
  mc.set_remote({remote(300, Json::array({{{"network", "instagram"}, {"status", "PUBLISHED"}}, {{"network", "facebook"}}}),
                        "2026-06-02T10:00:00", Json::array({"https://m/v1.mp4"}))});
  {
    // While the video's own work runs, its entry is left alone.
    content::VideoGuard busy(1);
    // The guard is held until the end of this block, so this sync must pass over the entry and the
    // next one may settle it.
    ASSERT_TRUE(sync());
    EXPECT_EQ(rows()[0], "1 failed - - - -");
    // Until the entry is settled, post 300 belongs to no row and shows up as made elsewhere.
    EXPECT_EQ(remote_row()->at("posts").size(), 1u);
  }
  ASSERT_TRUE(sync());
  // Both rows take id 300 and the status of their own network: Instagram is published with its
  // time, and Facebook, sent without a status, becomes scheduled.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 published 300 - - " + std::to_string(at), "2 scheduled 300 - - -"}));
  EXPECT_EQ(remote_row()->at("posts"), Json::array());
  auto c = lib->conn.lock();
  // The settled entry is removed, so later syncs do not apply it again.
  EXPECT_EQ(**c->query_int("SELECT count(*) FROM c_remote_ops"), 0);
}

TEST_F(StatusSync, TheLoopListsAtItsPeriodWhilePostsAreScheduled) {
  // json('true') stores a JSON boolean; a plain 'true' would end up as a string.
  sql("UPDATE settings SET value = json_set(value, '$.token_saved', json('true')) WHERE key = 'content';");
  for (bool scheduled : {true, false}) {
    sql("DELETE FROM c_posts;");
    if (scheduled) post(1, 11, "instagram", "scheduled", 100);
    mc.clear();
    int cycles = 0;
    content::StartSeams seams = content::default_seams();
    // Stands in for the long wait and also ends the loop: the first three calls return true and
    // the fourth false.
    seams.sleep = [&](std::chrono::seconds) {
      std::this_thread::sleep_for(50ms);
      return ++cycles <= 3;
    };
    seams.sync_metrics = [](host::App&, bool) -> Result<Json> { return Json(nullptr); };
    content::run_loop(app, seams);
    std::size_t listings = 0;
    // The question mark in the prefix leaves out requests to longer paths below the same address.
    for (auto& s : mc.seen()) listings += s.method == "GET" && s.target.starts_with("/api/v2/scheduler/posts?");
    EXPECT_EQ(listings, scheduled ? 3u : 0u) << scheduled;
  }
}

// A fresh folder in memory where the system has one.
std::unique_ptr<TempDir> memory_dir() {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) return std::make_unique<TempDir>();
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/dev/shm", 1);
  // TMPDIR has to point to /dev/shm at this moment, as the folder is created in the constructor.
  auto dir = std::make_unique<TempDir>();
  // The variable belongs to the whole process, so it is put back at once. A variable that was
  // unset is unset again, since an empty value is not the same.
  if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
  else ::unsetenv("TMPDIR");
  return dir;
}

// The tables a sync writes, as text, and the stored remote list without its instant.
std::string written(const std::filesystem::path& db) {
  auto c = db::Connection::open(db);
  // The error text is returned as the result, so a database that cannot be opened shows up in the
  // comparison with its reason.
  if (!c) return c.error();
  std::string out;
  for (const char* q : {"SELECT id, status, metricool_post_id, scheduled_at_utc, published_at_utc, error, "
                        "platform_media_id, permalink FROM c_posts ORDER BY id",
                        "SELECT id, status FROM c_videos ORDER BY id"}) {
    auto st = c->prepare(q);
    while (st && *st->step()) {
      for (int i = 0; i < st->column_count(); ++i) out += (st->is_null(i) ? "-" : st->text(i)) + "|";
      out += "\n";
    }
  }
  auto remote = c->query_text("SELECT value FROM settings WHERE key = 'content_remote'");
  if (remote && *remote) {
    Json r = Json::parse(**remote);
    r.erase("at");
    out += r.dump();
  }
  return out;
}

// Killed while it applies a large answer, the next sync still ends where a clean one does.
TEST_F(StatusSync, KilledMidwayTheNextSyncEndsAsACleanOne) {
  constexpr int kPosts = 2000;
  std::vector<Json> answer;
  {
    auto c = lib->conn.lock();
    // One transaction for the 2000 videos and 6000 posts; a commit per row would make the
    // preparation far slower.
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < kPosts; ++i) {
      const std::int64_t video = 100 + i, rid = 50'000 + i;
      ASSERT_TRUE(c->execute("INSERT INTO c_videos(id, source_path, status, created_at) VALUES(?1, ?2, 'scheduled', 0)",
                             video, "/v/" + std::to_string(i)));
      ASSERT_TRUE(c->execute("INSERT INTO c_variants(id, video_id, variant_no, public_url) VALUES(?1, ?1, 1, ?2)",
                             video, "https://m/" + std::to_string(i)));
      Json providers = Json::array();
      for (const char* n : {"instagram", "facebook", "tiktok"}) {
        // Every fifth post was replaced on the service: its rows carry an id the answer lacks.
        ASSERT_TRUE(c->execute(
            "INSERT INTO c_posts(variant_id, platform, post_type, status, metricool_post_id) VALUES(?1, ?2, 'reel', "
            "'scheduled', ?3)",
            video, n, i % 5 ? rid : rid + 100'000));
        // Odd posts are published and even ones pending, so the answer changes some rows and
        // leaves others as scheduled.
        providers.push_back({{"network", n}, {"status", i % 2 ? "PUBLISHED" : "PENDING"}, {"id", "m" + std::to_string(i)}});
      }
      answer.push_back(remote(rid, providers, "2026-06-02T10:00:00", Json::array({"https://m/" + std::to_string(i)})));
    }
    // And as many posts made elsewhere.
    for (int i = 0; i < 200; ++i) answer.push_back(remote(90'000 + i, Json::array({{{"network", "tiktok"}}})));
    // The checkpoint moves the write-ahead log into library.db. Without it the file copied below
    // could lack the newest rows.
    ASSERT_TRUE(c->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  mc.set_remote(answer);
  const auto before = tmp / "before.db";
  std::filesystem::copy_file(app.data_dir() / "library.db", before);
  // Memory-backed folders keep the rounds short.
  auto fresh = [&] {
    auto dir = memory_dir();
    std::filesystem::copy_file(before, *dir / "library.db");
    return dir;
  };
  // Opens the library anew from the folder, as after a restart, so whatever a killed run left
  // behind is met on opening.
  auto run_once = [](const std::filesystem::path& dir) {
    auto opened = Library::open(dir);
    if (!opened) return false;
    keldrin::testing::TestApp once;
    once.manage(*opened);
    return static_cast<bool>(content::sync_status(once, kNow));
  };

  // The clean run, timed to choose the moments of the kills.
  auto clean_dir = fresh();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_once(clean_dir->path()));
  // The upper bound for the kill moments. It includes opening the library, so a kill can fall
  // before the first write as well as near the end.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  const std::string clean = written(*clean_dir / "library.db");

  // A fixed seed repeats the same draws, though the moments still vary with the measured time.
  std::mt19937 rng(99);
  for (int round = 0; round < 3; ++round) {
    auto owned = fresh();
    const TempDir& data = *owned;
    // The child runs the sync on its own copy of the data and is stopped after a random delay.
    // Adding 1 lets the delay reach the full measured time and keeps the divisor above zero.
    ASSERT_TRUE(keldrin::testing::killed_during(
        data.path(), [](host::App& child) { (void)content::sync_status(child, kNow); },
        std::chrono::microseconds(rng() % (took.count() + 1))))
        << "round " << round;

    // This run works on what the killed one left, with no repair in between.
    ASSERT_TRUE(run_once(data.path())) << "round " << round;
    // Ids, times, errors and statuses must equal the clean run, so a half-applied answer may leave
    // no trace, including in the rows that had to be relinked.
    EXPECT_EQ(written(data / "library.db"), clean) << "round " << round;
  }
}

}  // namespace
