// Uploading, renaming, checking, listing and linking tracks through the command table, against a
// real keyring on a private bus and the loopback stand-in of the service.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "bounces/match.h"
#include "command_fixture.h"
#include "fakes/soundcloud.h"
#include "keyring.h"
#include "library/group.h"
#include "library/library.h"
#include "platform/keychain.h"
#include "shell/setup.h"
#include "soundcloud/soundcloud.h"

using namespace keldrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The two keyring items the suite touches. SetUp clears both and writes the token record under
// kTokenItem by hand; ListingStopsAtFiftyPagesAndAtAFailedPage removes that item to show that the
// commands read their token from there.
constexpr const char* kTokenItem = "Varnel OS - SoundCloud token (test)";
constexpr const char* kSecretItem = "Varnel OS - SoundCloud app secret (test)";

// Reads the whole file as bytes. A file that can't be opened gives an empty string, so log_lines()
// returns an empty list while nothing has been logged yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits milliseconds into whole seconds and a nanosecond rest: 1500 becomes 1 s and 500,000,000
// ns. Access and modification time get the same value. The ASSERT leaves just this helper, so the
// test that called it goes on after a failure.
void set_mtime(const fs::path& p, std::int64_t ms) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// The inverse of set_mtime, cutting anything finer than a millisecond, so a time set through that
// helper reads back as the same number.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

class Tracks : public keldrin::testing::CommandTest {
 protected:
  // The order matters: the keyring has to be up before it is used, the base SetUp has to run
  // before put() and ok() can reach the library and the commands, and the test flag is set before
  // the first command that deals with credentials. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok());
    keldrin::testing::CommandTest::SetUp();
    setup::TEST_BUILD = true;
    // Clears what an earlier test in the same process may have left. The removal has to report
    // success for an absent item too, since at the start of a run neither exists.
    for (auto svc : {kSecretItem, kTokenItem}) ASSERT_TRUE(keychain::remove(svc, "api-token"));
    for (auto key : {"sc_api_base", "sc_oauth_host", "sc_web_host"}) put(key, Json(sc.url()));
    ok("sc_set_app", {{"clientId", sc.client_id}, {"clientSecret", sc.client_secret}});
    sc.know_access("acc-known");
    Json rec = {{"access_token", "acc-known"},
                {"expires_at", now_ms() + 3600000},
                {"refresh_token", nullptr},
                {"user", nullptr}};
    ASSERT_TRUE(keychain::write(kTokenItem, "api-token", rec.dump()));
    // Waits cost no time; each is recorded, and a hook may act as the time passes.
    soundcloud::set_sleep([this](std::chrono::milliseconds d) {
      // The hook is copied under the lock and called after it is released. A hook may take real
      // time, as in UploadsRunOneAtATime, and one that called slept() while the non-recursive
      // mutex was held would deadlock.
      std::function<void(std::chrono::milliseconds)> hook;
      {
        std::lock_guard l(mu);
        sleeps.push_back(d.count());
        hook = on_sleep;
      }
      if (hook) hook(d);
    });
  }
  // The sleep function captures `this`, so it is taken out before the fixture goes away; a later
  // wait would otherwise run through a dangling pointer. The test flag is global and has to be put
  // back as well.
  void TearDown() override {
    soundcloud::set_sleep({});
    setup::TEST_BUILD = false;
    keldrin::testing::CommandTest::TearDown();
  }

  // Inserts or overwrites one setting. Values are stored as JSON text, so a string keeps its
  // quotes in the table.
  void put(const std::string& key, const Json& value) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->execute(
        "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        key, value.dump()));
  }
  // A song with one set of its own name, so that the matcher knows it.
  std::int64_t song(const std::string& name, const std::string& link = "",
                    std::optional<std::string> track = {}) {
    // The connection stays locked until the function returns, so no other insert can come between
    // this one and the row id read after it.
    auto c = lib->conn.lock();
    EXPECT_TRUE(
        c->execute("INSERT INTO songs(name, folder, group_key, created_at, soundcloud, sc_track) VALUES(?1, "
                   "?2, ?3, 0, ?4, ?5)",
                   name, "/p/" + name, library::group_key(name).first, link, track));
    // Has to be read before the insert into `sets`, which would replace the last row id with its
    // own.
    auto id = c->last_insert_rowid();
    // For "Night Drive" this is /p/Night Drive/Night Drive.als. The path exists just as a row;
    // nothing is created on disk.
    std::string set = "/p/" + name + "/" + name + ".als";
    EXPECT_TRUE(c->execute(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
        "VALUES(?1, ?2, ?3, ?4, ?5, 1, 0, 1, 0)",
        set, id, "/p/" + name, name + ".als", library::group_key(name).first));
    return id;
  }
  // Adds the row alone, with a size of 1 whatever the file holds. The push test still sees 5000
  // bytes arrive, so the upload takes its length from the file and not from this row.
  void bounce(std::int64_t song_id, const std::string& path, std::int64_t mtime) {
    auto c = lib->conn.lock();
    EXPECT_TRUE(c->execute(
        "INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES(?1, ?2, ?3, ?4, 1, 0)",
        path, song_id, fs::path(path).filename().string(), mtime));
  }
  // A file on disk of that many bytes (a repeating pattern), changed an hour ago, as a bounce.
  fs::path bounce_file(std::int64_t song_id, const std::string& name, std::size_t bytes = 5000) {
    // The file goes into the test's own directory, under the name from which the commands derive
    // title and version.
    auto p = tmp / name;
    std::string data(bytes, '\0');
    // The bytes run 7, 38, 69 and so on, and repeat after 256. Neighbouring bytes differ, so a
    // shifted, lost or doubled piece changes the hash that the push test compares.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    // The stream is a temporary, closed at the end of this statement. If it were still open, its
    // final flush would come after set_mtime and make the file look new again.
    std::ofstream(p, std::ios::binary) << data;
    // An hour is old enough for a push to skip the settling waits, which leaves just the polling
    // waits in `sleeps`.
    set_mtime(p, now_ms() - 3600000);
    bounce(song_id, p.string(), mtime_of(p));
    return p;
  }
  // The three columns that uploading, checking and linking change. SQL NULL becomes JSON null and
  // stays distinct from an empty string; `soundcloud` is read as plain text, since song() stores
  // "" for no link.
  Json row(std::int64_t id) {
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT soundcloud, sc_track, sc_done FROM songs WHERE id=?1");
    EXPECT_TRUE(st && st->bind(1, id));
    auto r = st->step();
    EXPECT_TRUE(r && *r);
    return Json{{"soundcloud", st->text(0)},
                {"sc_track", st->opt_text(1) ? Json(*st->opt_text(1)) : Json(nullptr)},
                {"sc_done", st->opt_text(2) ? Json(*st->opt_text(2)) : Json(nullptr)}};
  }
  // Parses the log as one JSON value per line. A line that doesn't parse fails the test but is
  // left out, so indexes into the result count parsed lines.
  std::vector<Json> log_lines() {
    std::vector<Json> out;
    std::istringstream in(slurp(app.data_dir() / "soundcloud.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = parse_json(line);
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }
  // The `what` of each log line in order, for tests that care about the sequence of steps and not
  // their data.
  std::vector<std::string> log_words() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) out.push_back(l["what"]);
    return out;
  }
  // Counts the events of that name since the test began; expectations later in a test therefore
  // include the earlier commands.
  int events(const std::string& name) {
    int n = 0;
    for (auto& e : app.events()) n += e.event == name;
    return n;
  }
  // Returns a copy made under the lock, as a command on another thread may be adding to the list.
  std::vector<std::int64_t> slept() {
    std::lock_guard l(mu);
    return sleeps;
  }

  fakes::SoundCloud sc;
  // Guards `sleeps` and `on_sleep`, which the sleep function uses on whatever thread runs the
  // command.
  std::mutex mu;
  std::vector<std::int64_t> sleeps;
  // Called with the length of each pretended wait. While empty, a wait is recorded and returns at
  // once.
  std::function<void(std::chrono::milliseconds)> on_sleep;
};

// Exercises the plain text and JSON rules by themselves, without the fixture, so a wrong rule
// shows up here before it blurs the command tests.
TEST(SoundCloudRules, TitlesVersionsShareLinksAndDates) {
  struct TitleCase {
    const char *artist, *file, *title;
  };
  // The song name is trimmed and the version comes from what the file name adds to it. Bracketed
  // parts don't count, so "(v4)" gives no version while "(master) [final] 03" gives v3 without the
  // leading zero. A number of four digits passes and one of five doesn't; zero counts as none. A
  // blank artist drops the dash too, and a no-break space separates like an ordinary one.
  for (auto c : std::vector<TitleCase>{
           {"DJ Test", "Night Drive v2.wav", "DJ Test - Night Drive (v2)"},
           {"DJ Test", "Night Drive (master) [final] 03.wav", "DJ Test - Night Drive (v3)"},
           {"DJ Test", "Night Drive (v4).wav", "DJ Test - Night Drive"},
           {"DJ Test", "Night Drive 2024.wav", "DJ Test - Night Drive (v2024)"},
           {"DJ Test", "Night Drive 12345.wav", "DJ Test - Night Drive"},
           {"   ", "Night Drive v2.wav", "Night Drive (v2)"},
           {"DJ Test", "Night Drive 00.wav", "DJ Test - Night Drive"},
           {"DJ Test", "Night Drive\u00a0mix1b2.wav", "DJ Test - Night Drive (v1b2)"},
           {"DJ Test", "Night Drive 7 (x] y.wav", "DJ Test - Night Drive (v7)"},
           {"DJ Test", "", "DJ Test - Night Drive"},
       })
    EXPECT_EQ(soundcloud::track_title(c.artist, " Night Drive ", c.file), c.title) << c.file;

  // Unlike track_title, version_of does read a bracketed version, in either case of the letter.
  // The last one wins, so "(v2) (v07)" gives 7, and an empty "(v)" falls back to the number at the
  // end. 99999999999 doesn't fit 32 bits and gives nothing, not a wrapped value.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> versions = {
      {"Night Drive (V12) final", 12u},
      {"Night Drive (v) 3", 3u},
      {"Night Drive (v99999999999)", std::nullopt},
      {"Night Drive", std::nullopt},
      {"folder 9/Night Drive 4", 4u},
      {"Night Drive 1a2", std::nullopt},
      {"Mix (v2) (v07)", 7u},
  };
  for (auto& [text, v] : versions) EXPECT_EQ(soundcloud::version_of(text), v) << text;

  struct LinkCase {
    Json track;
    std::optional<std::string> link;
  };
  const std::string p = "https://soundcloud.com/a/night";
  // A public link loses its query, fragment and trailing slash; a missing `sharing` is handled
  // like public. A private track needs its secret as a last path segment, from `secret_token` or
  // else from the query of `secret_uri`, and it isn't added twice. With neither there is no link,
  // but a `secret_token` that is present and empty yields the bare page.
  for (auto& c : std::vector<LinkCase>{
           {{{"permalink_url", p + "/?utm=1"}, {"sharing", "public"}}, p},
           {{{"permalink_url", p + "#x"}}, p},
           {{{"permalink_url", p}, {"sharing", "private"}, {"secret_token", "s-ab"}}, p + "/s-ab"},
           {{{"permalink_url", p + "/s-ab"}, {"sharing", "private"}, {"secret_token", "s-ab"}}, p + "/s-ab"},
           {{{"permalink_url", p}, {"sharing", "private"}, {"secret_token", ""}}, p},
           {{{"permalink_url", p},
             {"sharing", "private"},
             {"secret_uri", "https://api/x?secret_token=s-q&b=1"}},
            p + "/s-q"},
           {{{"permalink_url", p}, {"sharing", "private"}, {"secret_uri", "https://api/x"}}, std::nullopt},
           {{{"permalink_url", p}, {"sharing", "private"}}, std::nullopt},
           {{{"sharing", "public"}}, std::nullopt},
       })
    EXPECT_EQ(soundcloud::share_link(c.track), c.link) << c.track.dump();

  // Results are milliseconds since the epoch in UTC: 14:00 +0200 and 13:30+01:30 are both 12:00
  // UTC, hence the same number, and .25 adds 250. The 30th of February is refused, not rolled into
  // March, and a time without an offset is refused because its instant is unknown.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> dates = {
      {"2024/03/05 12:00:00 +0000", 1709640000000}, {"2024/03/05 14:00:00 +0200", 1709640000000},
      {"2024-03-05T12:00:00Z", 1709640000000},      {"2024-03-05T12:00:00.25Z", 1709640000250},
      {"2024-03-05 13:30:00+01:30", 1709640000000}, {"2024/02/30 12:00:00 +0000", std::nullopt},
      {"2024-03-05T12:00:00", std::nullopt},        {"yesterday", std::nullopt},
  };
  for (auto& [text, at] : dates) EXPECT_EQ(soundcloud::parse_created_at(text), at) << text;
}

TEST_F(Tracks, PushSendsItsPartsInOrderWaitsForProcessingAndLinksTheSong) {
  auto id = song("Night Drive");
  auto file = bounce_file(id, "Night Drive v2.wav");
  // One state per look-up: the first GET and the first poll see "processing", the second poll sees
  // "finished". That makes the three GETs and two waits checked below.
  sc.processing({"processing", "processing", "finished"});

  Json answer = ok("sc_push", {{"songId", id}, {"path", file.string()}, {"artist", "DJ Test"}});
  auto ups = sc.uploads();
  ASSERT_EQ(ups.size(), 1u);
  auto& up = ups[0];
  // The order is compared on its own because looking fields up by name wouldn't reveal it.
  EXPECT_EQ(up.order, (std::vector<std::string>{"track[title]", "track[sharing]", "track[downloadable]",
                                                "track[asset_data]"}));
  EXPECT_EQ(up.fields["track[title]"], "DJ Test - Night Drive (v2)");
  EXPECT_EQ(up.fields["track[sharing]"], "private");
  EXPECT_EQ(up.fields["track[downloadable]"], "false");
  EXPECT_EQ(up.filename, "Night Drive v2.wav");
  EXPECT_EQ(up.content_type, "audio/wav");
  // A fresh Upload supplies the starting hash. Reading the bytes as unsigned char matters: a
  // signed one above 127 would be sign-extended and disturb the high bits in the XOR. The
  // multiplication is meant to wrap.
  fakes::SoundCloud::Upload same;
  for (unsigned char ch : slurp(file)) same.hash = (same.hash ^ ch) * 1099511628211ull;
  EXPECT_EQ(up.bytes, 5000u);
  EXPECT_EQ(up.hash, same.hash) << "the file arrives byte for byte";

  std::string urn = sc.tracks()[0]["urn"];
  std::string secret = sc.tracks()[0]["secret_token"];
  // The track was uploaded as private, so a usable link is its page plus "/" and the secret.
  std::string link = sc.tracks()[0]["permalink_url"].get<std::string>() + "/" + secret;
  EXPECT_EQ(answer, (Json{{"link", link}, {"title", "DJ Test - Night Drive (v2)"}}));
  // All three columns change together: the link, the track's URN, and the path of the bounce that
  // is now online.
  EXPECT_EQ(row(id), (Json{{"soundcloud", link}, {"sc_track", urn}, {"sc_done", file.string()}}));
  // Two polls after the first look-up, four seconds apart; no settling for an hour-old file.
  EXPECT_EQ(slept(), (std::vector<std::int64_t>{4000, 4000}));
  EXPECT_EQ(sc.count("GET", "/tracks/" + urn), 3);

  EXPECT_EQ(log_words(), (std::vector<std::string>{"track_uploaded", "track_ready"}));
  EXPECT_EQ(log_lines()[1]["data"]["state"], "finished");
  std::vector<Json> progress;
  for (auto& e : app.events())
    if (e.event == "sc-progress") progress.push_back(e.payload);
  // The title is sent with the first stage; the second carries just the song and the stage,
  // whatever the number of polls.
  EXPECT_EQ(progress, (std::vector<Json>{
                          {{"songId", id}, {"stage", "uploading"}, {"title", "DJ Test - Night Drive (v2)"}},
                          {{"songId", id}, {"stage", "processing"}}}));
  EXPECT_EQ(events("bounces-changed"), 1);
  // Locked after the last call of row(), which takes this lock itself.
  auto c = lib->conn.lock();
  // The event's id is built from song and track, as in "sc:1:soundcloud:tracks:1".
  auto data = c->query_text("SELECT data FROM events WHERE id=?1 AND type='soundcloud_uploaded' AND xp=0",
                            fmt::format("sc:{}:{}", id, urn));
  ASSERT_TRUE(data && *data);
  EXPECT_EQ(parse_json(**data), (Json{{"file", "Night Drive v2.wav"}, {"track", urn}}));
}

TEST_F(Tracks, PushFailuresLeaveTheSongAsItWas) {
  // The song starts with a link, so that a failed push that cleared or replaced it would show.
  auto id = song("Night Drive", "https://soundcloud.com/a/old");
  auto other = song("Other Song");
  auto file = bounce_file(id, "Night Drive.wav");
  auto foreign = bounce_file(other, "Other Song.wav");
  // Taken once and compared after several different failures, so a change left by any of them is
  // caught.
  const Json before = row(id);
  auto push = [&](const fs::path& p) {
    return error("sc_push", {{"songId", id}, {"path", p.string()}, {"artist", ""}});
  };

  // Here the file exists and is a known bounce, but of another song: the path is checked against
  // the song's own rows. The next case has no row at all. Both are turned down before anything is
  // uploaded.
  EXPECT_EQ(push(foreign), "not one of this song's bounces");
  EXPECT_EQ(push(tmp / "nowhere.wav"), "not one of this song's bounces");
  EXPECT_TRUE(sc.uploads().empty());

  sc.upload_status = 500;
  // 400 characters come back and 300 are expected in the message, so a long error page is cut.
  sc.upload_body = std::string(400, 'x');
  EXPECT_EQ(push(file), "Upload failed (500 Internal Server Error): " + std::string(300, 'x'));
  sc.upload_status = 201;

  // With the URN gone, a fractional id can't stand in for it. The next test removes just the URN,
  // and its whole-number id is enough.
  sc.upload_patch = {{"urn", nullptr}, {"id", 1.5}};
  EXPECT_EQ(push(file), "No track id back from SoundCloud");
  sc.upload_patch = Json::object();

  // The upload itself succeeds here and the processing fails afterwards, so the song must stay
  // unlinked although the service holds a track.
  sc.processing({"failed"});
  EXPECT_EQ(push(file),
            "SoundCloud couldn't process that file. Try exporting it again (WAV 16/24-bit) and upload.");
  EXPECT_EQ(log_words().back(), "track_failed");

  // The first look-up and four polls may fail; the fifth poll's failure ends the wait.
  sc.processing({"finished"});
  sc.failing_gets(6);
  EXPECT_EQ(push(file), R"(SoundCloud said 503 Service Unavailable: {"code":503,"message":"try again"})");
  // The row is written after the wait for processing has ended well; neither a refused upload nor
  // one abandoned later has touched it or announced a change.
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(events("bounces-changed"), 0);

  // Missing file on disk though known as a bounce.
  fs::remove(file);
  // The row still exists, so the bounce check passes and the error is the system's own text from
  // opening the file.
  EXPECT_EQ(push(file), "No such file or directory");
}

TEST_F(Tracks, PushToleratesEarlyFailedLookupsBuildsTheUrnFromTheIdAndRecordsAnUnfinishedWait) {
  auto id = song("Night Drive");
  auto file = bounce_file(id, "Night Drive.wav");
  // Three failed look-ups, then finished; the answer carried only a numeric id.
  sc.upload_patch = {{"urn", nullptr}};
  sc.processing({"finished"});
  sc.failing_gets(3);
  ok("sc_push", {{"songId", id}, {"path", file.string()}, {"artist", ""}});
  std::string urn = sc.tracks()[0]["urn"];
  EXPECT_EQ(urn, fmt::format("soundcloud:tracks:{}", sc.tracks()[0]["id"].get<long>()));
  EXPECT_EQ(row(id)["sc_track"], urn);
  // The first look-up and two polls fail, each leaving one retry line, and the third poll finds
  // the track finished.
  EXPECT_EQ(log_words(), (std::vector<std::string>{"track_uploaded", "track_get_retry", "track_get_retry",
                                                   "track_get_retry", "track_ready"}));
  // Index 1 is the first retry. Its data is a plain string, where the other lines read in this
  // file carry an object.
  EXPECT_TRUE(log_lines()[1]["data"].is_string());

  // Still processing after 59 polls: recorded all the same with the latest answer's link.
  sc.upload_patch = Json::object();
  sc.processing({"processing"});
  {
    std::lock_guard l(mu);
    // The first push left its own polling waits here, which would spoil the exact comparison
    // below.
    sleeps.clear();
  }
  Json answer = ok("sc_push", {{"songId", id}, {"path", file.string()}, {"artist", ""}});
  // 59 waits of 4000 ms make 236 seconds of pretended time before the push stops waiting.
  EXPECT_EQ(slept(), std::vector<std::int64_t>(59, 4000));
  EXPECT_EQ(log_words().back(), "track_still_processing");
  auto second = sc.tracks()[1];
  EXPECT_EQ(answer["link"],
            second["permalink_url"].get<std::string>() + "/" + second["secret_token"].get<std::string>());
  EXPECT_EQ(row(id)["sc_track"], second["urn"]);
  // One for each push: the one that ran out of polls announces its link just like the finished
  // one.
  EXPECT_EQ(events("bounces-changed"), 2);
}

TEST_F(Tracks, PushLetsAFreshFileSettle) {
  auto id = song("Night Drive");
  auto file = bounce_file(id, "Night Drive.wav");
  struct Case {
    std::int64_t age_ms;  // negative: in the future
    bool keeps_changing;
    std::size_t waits;
  };
  // Starting at 5 s, the file is seen at about 5, 8, 11, 14 and 17 s, so 14 is still too fresh and
  // 17 will do: four waits. A time in the future isn't waited for. A file that keeps changing is
  // uploaded anyway after 20 waits, a minute in all.
  for (auto c : std::vector<Case>{{5000, false, 4}, {-60000, false, 0}, {0, true, 20}}) {
    SCOPED_TRACE(c.age_ms);
    set_mtime(file, now_ms() - c.age_ms);
    {
      std::lock_guard l(mu);
      sleeps.clear();
      // As time passes the file ages, unless something keeps writing it.
      on_sleep = [&, c](std::chrono::milliseconds d) {
        // The real clock hardly moves during a pretended wait, so moving the modification time
        // back by that wait is what makes the file older.
        set_mtime(file, c.keeps_changing ? now_ms() : mtime_of(file) - d.count());
      };
    }
    // Finished at the first look-up, so no polling waits of 4000 ms mix with the settling waits of
    // 3000.
    sc.processing({"finished"});
    ok("sc_push", {{"songId", id}, {"path", file.string()}, {"artist", ""}});
    EXPECT_EQ(slept(), std::vector<std::int64_t>(c.waits, 3000));
  }
}

TEST_F(Tracks, UploadsRunOneAtATime) {
  auto a = song("Night Drive");
  auto b = song("Other Song");
  auto fa = bounce_file(a, "Night Drive.wav");
  auto fb = bounce_file(b, "Other Song.wav");
  sc.processing({"processing", "processing", "finished"});
  // Each poll takes a little real time, so an upload that did not wait would start meanwhile.
  on_sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(50ms); };
  // send() hands back a future without waiting, so both commands are under way together.
  auto first = app.send("sc_push", {{"songId", a}, {"path", fa.string()}, {"artist", ""}});
  auto second = app.send("sc_push", {{"songId", b}, {"path", fb.string()}, {"artist", ""}});
  // The time limit turns two uploads blocking each other into a failed test, where a plain get()
  // would hang.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get() && second.get());
  std::vector<std::string> order;
  for (auto& e : app.events())
    if (e.event == "sc-progress" || e.event == "bounces-changed")
      order.push_back(e.event +
                      (e.payload.contains("stage") ? ":" + e.payload["stage"].get<std::string>() : ""));
  // Overlapping uploads would put the second "uploading" before the first "bounces-changed". The
  // strings hold no song id, so the test doesn't fix which of the two runs first.
  EXPECT_EQ(order,
            (std::vector<std::string>{"sc-progress:uploading", "sc-progress:processing", "bounces-changed",
                                      "sc-progress:uploading", "sc-progress:processing", "bounces-changed"}));
}

// The upload reads the file as it sends it: the resident memory stays far below the file's size.
// KELDRIN_UPLOAD_MB sets the size (the figure of the closing note used 500).
TEST_F(Tracks, ALargeUploadKeepsMemoryFlat) {
  std::size_t mb = 64;
  if (const char* e = std::getenv("KELDRIN_UPLOAD_MB")) mb = std::stoul(e);
  auto id = song("Night Drive");
  // The process id keeps two runs on one machine from writing to the same file.
  auto big = fs::temp_directory_path() / fmt::format("keldrin-upload-{}.wav", ::getpid());
  {
    std::ofstream out(big, std::ios::binary);
    // Written from one 1 MiB buffer, so the test doesn't raise its own resident memory by the size
    // it is about to measure.
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (std::size_t i = 0; i < mb; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // Deletes the large file on every return from the test, including the early one of a failed
  // ASSERT.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{big};
  set_mtime(big, now_ms() - 3600000);
  bounce(id, big.string(), mtime_of(big));
  sc.processing({"finished"});

  // Finds a line such as "VmRSS:   1234 kB" and returns 1234: stol skips the leading blanks and
  // stops at the unit. A key that isn't there gives -1.
  auto status_kb = [](const char* key) {
    std::istringstream in(slurp("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    return -1L;
  };
  // Resets the peak to the current resident size, so the peak below is the upload's own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  // Unless the reset worked, the peak could stem from an earlier moment and the growth below would
  // mean nothing. Up to 1 MB above the current size is accepted.
  ASSERT_LE(status_kb("VmHWM:"), before + 1024) << "the peak could not be reset";
  ok("sc_push", {{"songId", id}, {"path", big.string()}, {"artist", ""}});
  const long peak = status_kb("VmHWM:");
  ASSERT_EQ(sc.uploads().size(), 1u);
  EXPECT_EQ(sc.uploads()[0].bytes, mb << 20);
  const long grew_kb = peak - before;
  std::printf("upload of %zu MB: resident before %ld kB, peak %ld kB, growth %ld kB (%.2f %% of the file)\n",
              mb, before, peak, grew_kb, 100.0 * double(grew_kb) / double(mb << 10));
  // Shifting by 10 turns MB into kB: for 64 MB the file is 65,536 kB and the growth must stay
  // under 16,384 kB.
  EXPECT_LT(grew_kb, static_cast<long>(mb << 10) / 4) << "the file was held in memory";
}

TEST_F(Tracks, RenameByStoredTrackOrByResolvingTheLink) {
  // One track reached in two ways: the first song stores its URN, the second just its page, with
  // blanks around it that have to be trimmed before resolving.
  std::string urn = sc.add_track({{"title", "old"}, {"permalink_url", "https://soundcloud.com/a/nd"}});
  auto stored = song("Night Drive", "", urn);
  auto linked = song("Other Song", " https://soundcloud.com/a/nd ");

  // The path is neither on disk nor in the bounces table. Renaming takes just the file name from
  // it: "(master)" is dropped and 3 becomes the version.
  EXPECT_EQ(
      ok("sc_rename", {{"songId", stored}, {"path", "/x/Night Drive (master) 3.wav"}, {"artist", "DJ"}}),
      (Json{{"title", "DJ - Night Drive (v3)"}}));
  EXPECT_EQ(sc.count("GET", "/resolve"), 0);
  EXPECT_EQ(sc.count("PUT", "/tracks/" + urn), 1);

  // Resolved once, then known by its URN; the service's own title is what the command answers.
  sc.put_patch = {{"title", "as the service has it"}};
  EXPECT_EQ(ok("sc_rename", {{"songId", linked}, {"path", "Other Song.wav"}, {"artist", ""}}),
            (Json{{"title", "as the service has it"}}));
  EXPECT_EQ(sc.tracks()[0]["title"], "Other Song");
  EXPECT_EQ(row(linked)["sc_track"], urn);
  // The second rename finds the URN that the first one stored, so the count of resolves stays at
  // one.
  ok("sc_rename", {{"songId", linked}, {"path", "Other Song.wav"}, {"artist", ""}});
  EXPECT_EQ(sc.count("GET", "/resolve"), 1);
  EXPECT_EQ(log_words(), std::vector<std::string>(3, "track_renamed"));

  struct Case {
    std::string link, error;
  };
  int n = 0;
  // Two kinds of refusal. Blank and playlist links are turned down from the text alone; the others
  // go to the service and fail there, either in resolving or in the change of title.
  for (
      auto& c : std::vector<Case>{
          // A user's page resolves, and then the title change fails.
          {sc.url("/nightshift"),
           R"(SoundCloud said 404 Not Found: {"code":404,"message":"404 - Not Found"})"},
          {"", "This song has no SoundCloud track link to rename."},
          {"   ", "This song has no SoundCloud track link to rename."},
          {"https://soundcloud.com/a/sets/ep", "This song has no SoundCloud track link to rename."},
          {"https://soundcloud.com/a/gone",
           R"(Couldn't find that track on SoundCloud: SoundCloud said 404 Not Found: {"code":404,"message":"404 - Not Found"})"},
      }) {
    auto id = song("Song " + std::to_string(++n), c.link);
    auto before = sc.seen().size();
    EXPECT_EQ(error("sc_rename", {{"songId", id}, {"path", "a.wav"}, {"artist", ""}}), c.error) << c.link;
    // The local message begins with "This", which tells the cases that must send no request from
    // those that must.
    if (c.error.starts_with("This")) {
      EXPECT_EQ(sc.seen().size(), before) << "nothing is sent";
    }
    // This holds for the user's page too: it resolves, but what it resolved to isn't stored when
    // the title change fails.
    EXPECT_EQ(row(id)["sc_track"], nullptr);
  }
  EXPECT_EQ(error("sc_rename", {{"songId", 999}, {"path", "a.wav"}, {"artist", ""}}),
            "Query returned no rows");
}

TEST_F(Tracks, CheckDescribesTheTrackAndFillsOnlyAMissingOrPlaylistLink) {
  const std::string page = "https://soundcloud.com/a/nd";
  // The duration is in milliseconds and is cut, not rounded: 183999 gives 183 seconds.
  std::string urn = sc.add_track({{"title", "Night Drive"},
                                  {"permalink_url", page},
                                  {"sharing", "private"},
                                  {"secret_token", "s-1"},
                                  {"duration", 183999}});
  // Private without any secret, so no link can be made, and its fractional duration gives null
  // seconds.
  std::string no_link = sc.add_track(
      {{"title", "Hidden"}, {"permalink_url", page + "2"}, {"sharing", "private"}, {"duration", 1.5}});
  struct Case {
    std::string stored, track, after;
  };
  // A missing link is filled in and a playlist link replaced, with "SETS" recognised in capitals.
  // A link to another track stays although the checked track has a different one, and a track
  // without a shareable link leaves the empty value alone.
  for (auto& c : std::vector<Case>{{"", urn, page + "/s-1"},
                                   {"https://soundcloud.com/a/SETS/ep", urn, page + "/s-1"},
                                   {"https://soundcloud.com/a/other", urn, "https://soundcloud.com/a/other"},
                                   {"", no_link, ""}}) {
    // A successful check sends requests, so the count of those seen so far gives each case a name
    // of its own.
    auto id = song("Song " + std::to_string(sc.seen().size()), c.stored, c.track);
    Json answer = ok("sc_check", {{"songId", id}});
    if (c.track == urn) {
      EXPECT_EQ(answer, (Json{{"track",
                               {{"link", page + "/s-1"},
                                {"seconds", 183},
                                {"sharing", "private"},
                                {"state", "finished"},
                                {"title", "Night Drive"}}}}));
    } else {
      EXPECT_EQ(answer["track"]["link"], nullptr);
      EXPECT_EQ(answer["track"]["seconds"], nullptr);
    }
    EXPECT_EQ(row(id)["soundcloud"], c.after) << c.stored;
    EXPECT_EQ(row(id)["sc_track"], c.track);
  }
  EXPECT_EQ(log_words(), std::vector<std::string>(4, "check_track"));
  // Two of the four cases change no link, yet a successful check announces itself each time.
  EXPECT_EQ(events("bounces-changed"), 4);

  auto never = song("Never");
  auto requests = sc.seen().size();
  EXPECT_EQ(error("sc_check", {{"songId", never}}), "Nothing uploaded from Varnel for this song yet.");
  EXPECT_EQ(sc.seen().size(), requests);
  auto deleted = song("Deleted", "", "soundcloud:tracks:404");
  EXPECT_EQ(
      error("sc_check", {{"songId", deleted}}),
      R"(Couldn't find the uploaded track: SoundCloud said 404 Not Found: {"code":404,"message":"404 - Not Found"})");
  // Still the four from above: a failed check writes no log line.
  EXPECT_EQ(log_words().size(), 4u);
  EXPECT_EQ(error("sc_check", {{"songId", 999}}), "Query returned no rows");
}

// A thousand tracks over five pages: only the tracks the matching rules name get a song.
TEST_F(Tracks, ListingProposesExactlyTheSongsTheMatchingRulesName) {
  auto night = song("Night Drive");
  // Stored with capitals, a trailing slash and a query, so matching has to compare links in a
  // normal form.
  auto ember = song("Ember Hall", "HTTPS://soundcloud.com/a/Ember-Hall/?si=1");
  auto tide = song("Tidewater", "", "soundcloud:tracks:5");
  auto glass = song("Glass Season");
  auto song_name = song("Song Name");
  // The double blank and the "[Remix]" test both sides of the title rule: spacing is ignored, but
  // the remix stays a different song from "Song Name".
  auto remix = song("Song  Name [Remix]");
  song("Unheard Idea");

  // Keyed by position in the listing. Comparing the whole map catches a proposal too many as well
  // as one that is missing.
  std::map<std::size_t, std::int64_t> expected;
  std::size_t added = 0;
  auto track = [&](Json t, std::optional<std::int64_t> to = {}) {
    if (!t.contains("permalink_url"))
      t["permalink_url"] = "https://soundcloud.com/a/t" + std::to_string(added);
    if (!t.contains("sharing")) t["sharing"] = "public";
    if (to) expected[added] = *to;
    sc.add_track(t);
    ++added;
  };
  // The odd cases sit at the start, middle and end of the listing, so a dropped or repeated page
  // would move them. They cover version tags with stray brackets or extra words, punctuation in
  // place of blanks, and link matches with an unrelated or empty title.
  for (int i = 0; i < 1000; ++i) {
    switch (i) {
      case 10:
        track({{"title", "Night Drive (v3)"}}, night);
        break;
      case 250:
        track({{"title", "Totally different"}, {"permalink_url", "https://soundcloud.com/a/ember-hall#c"}},
              ember);
        break;
      case 260:
        track({{"title", ""}, {"permalink_url", "https://soundcloud.com/a/Ember-Hall"}}, ember);
        break;
      case 261:
        track({{"title", ""}});
        break;
      // Track 5's URN is stored on the tidewater song; see the check below.
      case 420:
        track({{"title", "Glass Season (V12))"}}, glass);
        break;
      case 421:
        track({{"title", "Song Name (v2 final)"}}, song_name);
        break;
      case 422:
        track({{"title", "Song: Name [Remix]"}}, remix);
        break;
      case 423:
        track({{"title", "Song/Name (take 2)"}}, song_name);
        break;
      case 999:
        track({{"title", "Night.Drive"}}, night);
        break;
      default:
        track({{"title", "Untitled jam " + std::to_string(i)}});
    }
  }
  // The fifth track carries tidewater's URN; private without a shareable link, it is matched by
  // its title alone, and so by nothing.
  sc.change_track("soundcloud:tracks:5", {{"sharing", "private"}});

  Json list = ok("sc_my_tracks");
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(sc.count("GET", "/me/tracks"), 5);
  std::map<std::size_t, std::int64_t> proposed;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i]["song_id"].is_null()) proposed[i] = list[i]["song_id"];
  EXPECT_EQ(proposed, expected);
  // Fields the track didn't carry come back as null. `song_link` is what the song has stored, here
  // the empty string, so a caller can tell whether linking would replace something.
  EXPECT_EQ(list[10], (Json{{"created_at", nullptr},
                            {"link", "https://soundcloud.com/a/t10"},
                            {"plays", nullptr},
                            {"sharing", "public"},
                            {"song", "Night Drive"},
                            {"song_id", night},
                            {"song_link", ""},
                            {"title", "Night Drive (v3)"},
                            {"urn", "soundcloud:tracks:11"}}));
  EXPECT_EQ(list[250]["song_link"], "HTTPS://soundcloud.com/a/Ember-Hall/?si=1");
  // The time is copied from the line itself, as it can't be predicted.
  EXPECT_EQ(log_lines().back(),
            (Json{{"at", log_lines().back()["at"]}, {"data", {{"count", 1000}}}, {"what", "my_tracks"}}));

  // Public again, the fifth track is proposed for the song holding its URN, whatever its title says.
  sc.change_track("soundcloud:tracks:5", {{"sharing", "public"}});
  EXPECT_EQ(ok("sc_my_tracks")[4]["song_id"], tide);
}

TEST_F(Tracks, ListingStopsAtFiftyPagesAndAtAFailedPage) {
  for (int i = 0; i < 60; ++i) sc.add_track({{"title", "t"}});
  // One track per page turns 60 tracks into 60 pages, ten more than the listing will follow.
  sc.page_limit = 1;
  EXPECT_EQ(ok("sc_my_tracks").size(), 50u);
  EXPECT_EQ(sc.count("GET", "/me/tracks"), 50);

  // A next page on another host would carry the token there: the listing ends instead.
  sc.next_origin = "http://127.0.0.2:9";
  EXPECT_EQ(ok("sc_my_tracks").size(), 1u);
  // One request more than before: the first page was fetched and its tracks kept, and the foreign
  // address was not followed.
  EXPECT_EQ(sc.count("GET", "/me/tracks"), 51);
  sc.next_origin.clear();

  ASSERT_TRUE(keychain::remove(kTokenItem, "api-token"));
  EXPECT_EQ(error("sc_my_tracks"), "Connect SoundCloud in Settings first.");
  // One line for each of the two listings that ran, including the one cut short. The attempt
  // without a token left none.
  EXPECT_EQ(log_words(), (std::vector<std::string>{"my_tracks", "my_tracks"}));
}

TEST_F(Tracks, LinkingChosenTracksAndMarkingTheOnlineBounce) {
  auto a = song("Night Drive", "https://soundcloud.com/a/old");
  auto b = song("Ember Hall");
  auto c = song("Tidewater");
  auto none = song("No Bounces", "https://soundcloud.com/a/keep");
  // Two bounces, so that marking has to pick the newest by modification time, which is v3.
  bounce(a, "/b/Night Drive v1.wav", 1000);
  bounce(a, "/b/Night Drive v3.wav", 1709640001000);
  bounce(b, "/b/Ember Hall.wav", 1709640001000);
  bounce(c, "/b/Tidewater.wav", 1709640000000);
  const std::string link = "https://soundcloud.com/a/x";
  // Eight items, of which four count. The last four are skipped one by one without failing the
  // batch: an id that is not a whole number, a link on another host, no link at all, and a song
  // that doesn't exist.
  Json items = Json::array({
      // Same version after "(v" in the title and in the newest file: marked whatever the dates.
      {{"song_id", a},
       {"urn", "u-a"},
       {"link", link + "a"},
       {"title", "Night Drive (v3)"},
       {"created_at", "2001/01/01 00:00:00 +0000"}},
      // Created one second before the newest bounce, no version: linked, not marked.
      {{"song_id", b},
       {"link", link + "b"},
       {"title", "Ember Hall"},
       {"created_at", "2024/03/05 12:00:00 +0000"}},
      // Created when the newest bounce was: marked.
      {{"song_id", c}, {"urn", "u-c"}, {"link", link + "c"}, {"created_at", "2024-03-05T12:00:00Z"}},
      {{"song_id", none}, {"link", link + "n"}, {"created_at", "2030/01/01 00:00:00 +0000"}},
      {{"song_id", 12.0}, {"link", link}},
      {{"song_id", b}, {"link", "https://example.com/a/x"}},
      {{"song_id", b}},
      {{"song_id", 999}, {"link", link}},
  });
  EXPECT_EQ(ok("sc_link_tracks", {{"items", items}}), 4);
  // The version decides here, as the creation date of 2001 lies long before the file. The old link
  // is replaced, since these tracks were chosen by hand.
  EXPECT_EQ(row(a),
            (Json{{"soundcloud", link + "a"}, {"sc_track", "u-a"}, {"sc_done", "/b/Night Drive v3.wav"}}));
  // The item had no URN, so none is stored, and the later faulty items for the same song change
  // nothing.
  EXPECT_EQ(row(b), (Json{{"soundcloud", link + "b"}, {"sc_track", nullptr}, {"sc_done", nullptr}}));
  EXPECT_EQ(row(c), (Json{{"soundcloud", link + "c"}, {"sc_track", "u-c"}, {"sc_done", "/b/Tidewater.wav"}}));
  // The date of 2030 would pass, but without a bounce there is nothing to mark.
  EXPECT_EQ(row(none), (Json{{"soundcloud", link + "n"}, {"sc_track", nullptr}, {"sc_done", nullptr}}));
  EXPECT_EQ(events("bounces-changed"), 1);
  EXPECT_EQ(ok("sc_link_tracks", {{"items", Json::array()}}), 0);
  // One announcement for a whole batch, and one for an empty batch as well.
  EXPECT_EQ(events("bounces-changed"), 2);
}

TEST_F(Tracks, AutolinkTakesEachSongsNewestLinkedTrackAndNeverReplacesATrackLink) {
  auto twice = song("Night Drive");
  auto tie = song("Ember Hall");
  auto fallback = song("Tidewater");
  auto kept = song("Glass Season", "https://soundcloud.com/a/glass-old");
  auto playlist = song("Harbor Lights", "https://soundcloud.com/a/SETS/ep");
  song("Unheard Idea");
  // Shares version 4 with both Glass Season tracks, so marking it hinges on which link the song
  // holds.
  bounce(kept, "/b/Glass Season v4.wav", 5);
  // With `linkable` false the track is private and has no secret, which leaves it without a link
  // to share. The return value is its URN, numbered in order of adding.
  auto add = [&](const std::string& title, const std::string& created, const std::string& slug,
                 bool linkable = true) {
    Json t = {{"title", title},
              {"created_at", created},
              {"permalink_url", "https://soundcloud.com/a/" + slug},
              {"sharing", linkable ? "public" : "private"}};
    return sc.add_track(t);
  };
  add("Night Drive", "2024/01/01 00:00:00 +0000", "nd-old");
  add("Night Drive (v2)", "2024/02/01 00:00:00 +0000", "nd-new");
  add("Ember Hall", "2024/01/05 00:00:00 +0000", "eh-first");
  add("Ember Hall", "2024/01/05 00:00:00 +0000", "eh-second");
  add("Tidewater", "2024/03/01 00:00:00 +0000", "tw-private", false);
  add("Tidewater", "2024/02/01 00:00:00 +0000", "tw-public");
  add("Glass Season (v4)", "2024/05/01 00:00:00 +0000", "glass-new");
  add("Glass Season (v4)", "2024/04/01 00:00:00 +0000", "glass-old");
  add("Harbor Lights", "", "hl");
  add("Nothing like it", "2024/01/01 00:00:00 +0000", "zz");

  // Songs come newest track first. Night Drive and Tidewater share a date and keep the order of
  // the listing, and Harbor Lights, whose date can't be read, comes last. `tracks` counts the
  // whole listing, matched or not.
  Json answer = ok("sc_autolink");
  EXPECT_EQ(answer, (Json{{"linked",
                           {{{"song", "Night Drive"}, {"title", "Night Drive (v2)"}},
                            {{"song", "Tidewater"}, {"title", "Tidewater"}},
                            {{"song", "Ember Hall"}, {"title", "Ember Hall"}},
                            {{"song", "Harbor Lights"}, {"title", "Harbor Lights"}}}},
                          {"tracks", 10}}));
  EXPECT_EQ(row(twice)["soundcloud"], "https://soundcloud.com/a/nd-new");
  EXPECT_EQ(row(twice)["sc_track"], "soundcloud:tracks:2");
  // Both tracks have the same date, so the one listed first is taken.
  EXPECT_EQ(row(tie)["soundcloud"], "https://soundcloud.com/a/eh-first");
  // The newer Tidewater track can't be linked, so the choice falls to the older public one.
  EXPECT_EQ(row(fallback)["soundcloud"], "https://soundcloud.com/a/tw-public");
  EXPECT_EQ(row(playlist)["soundcloud"], "https://soundcloud.com/a/hl");
  // Kept: its newest match is another link, so the older link it holds is not marked either.
  EXPECT_EQ(row(kept), (Json{{"soundcloud", "https://soundcloud.com/a/glass-old"},
                             {"sc_track", nullptr},
                             {"sc_done", nullptr}}));
  EXPECT_EQ(events("bounces-changed"), 1);
  EXPECT_EQ(log_lines().back()["data"], (Json{{"linked", 4}, {"tracks", 10}}));

  // Holding exactly its newest match's link, the kept song gets its bounce marked; a second call links
  // nothing.
  sql("UPDATE songs SET soundcloud='https://soundcloud.com/a/glass-new' WHERE name='Glass Season'");
  // The songs linked by the first call now hold track links, which autolink leaves alone, so a
  // repeated call is harmless to them.
  EXPECT_EQ(ok("sc_autolink"), (Json{{"linked", Json::array()}, {"tracks", 10}}));
  // Marked by the matching version, v4 in the file and "(v4)" in the title of the track it now
  // links to.
  EXPECT_EQ(row(kept)["sc_done"], "/b/Glass Season v4.wav");
  // Still the one from the first call: marking a bounce without linking anything isn't announced.
  EXPECT_EQ(events("bounces-changed"), 1);
  EXPECT_EQ(log_lines().back()["data"], (Json{{"linked", 0}, {"tracks", 10}}));
}

}  // namespace
