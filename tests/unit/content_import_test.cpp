// Importing the tracker spreadsheet's exports through keldrin-web, the store read back with the
// sqlite3 program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "test_util.h"
#include "web_events.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::WebProcess;

// "M/D" of a day this many days from today (UTC).
std::string month_day(int days_ahead) {
  using namespace std::chrono;
  // The system clock counts Unix time, so flooring to whole days gives the UTC date, and adding
  // days before the conversion carries over month and year ends: ten days after 3/25 is 4/4.
  const year_month_day d{floor<days>(system_clock::now()) + days{days_ahead}};
  return std::to_string(unsigned(d.month())) + "/" + std::to_string(unsigned(d.day()));
}

// Reads the bytes unchanged, line ends included. A file that can't be opened gives an empty string
// and not an error, which perf_log() notices because its replacements then find nothing.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/tracker/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Changes the first match only. The assertion leaves just this helper when the text is absent, so
// the caller runs on with unchanged text, but the test is already marked as failed.
void replace(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The Performance Log of the fixtures: three rows joined to the IG Raw Data, one without a media
// id or file name, one with a file name, one whose media id the IG Raw Data lacks, and a row with
// neither date nor caption (passed over, so its media id's IG row stands alone). The row with the
// file name is moved to today, its YouTube time ten days ahead.
std::string perf_log() {
  std::string text = fixture("Performance Log.csv");
  // The quoted start of the caption is part of the search text, so no other row of that date can
  // be hit. The new date has no year, unlike the 3/17/2024 it replaces.
  replace(text, "3/17/2024,\"Tonight's drop", month_day(0) + ",\"Tonight's drop");
  replace(text, "3/20 9:00 pm", month_day(10) + " 9:00 pm");
  return text;
}

// The IG Raw Data: four media ids, the first row of 1002 replaced by the later one, 1004 on its
// own, and a row without a media id.
std::string ig_raw() { return fixture("IG Raw Data.csv"); }

// How many "content-changed" arrived since the last look (the start-up's scan sends events of its own).
long changes(EventLog& events) {
  auto names = events.since_mark();
  return std::count(names.begin(), names.end(), "content-changed");
}

// A running keldrin-web on a fresh home, with helpers to reach its store from outside. The order
// of the members matters: the directory is made before the process that is given it, and removed
// after that process is gone.
struct Store {
  TempDir home;
  WebProcess web{home, {{"KELDRIN_TEST_COMMANDS", "1"}, {"KELDRIN_TEST_DIALOGS", "1"}}};
  fs::path db;

  // A port above 0 is taken as the sign that the server came up. The database is searched for by
  // name, so the tests don't depend on which folder under data holds it.
  Store() {
    EXPECT_GT(web.port(), 0) << web.stderr_text();
    for (auto& e : fs::recursive_directory_iterator(home / "data"))
      if (e.path().filename() == "library.db") db = e.path();
  }
  // The stream is a temporary and closes at the end of its statement, so the file is complete on
  // disk before its path is handed to an import.
  std::string write(const std::string& name, const std::string& bytes) const {
    auto p = (home / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string sql(const std::string& text) const {
    // The server has the same database open, so the separate sqlite3 process waits up to 5 seconds
    // for a lock before it gives up. Its output separates columns with "|" and ends every row with
    // a newline, which is why the expected strings below do the same.
    auto out = process::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), text});
    EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error());
    return out ? out->out : std::string();
  }
  // Replaces the whole 'content' row, so other content settings are lost. The zone is pasted into
  // the SQL as it is and must not contain a quote.
  void set_zone(const std::string& tz) const {
    sql("INSERT INTO settings(key, value) VALUES('content', json_object('tz', '" + tz +
        "', 'watch_since', 0)) ON CONFLICT(key) DO UPDATE SET value=excluded.value;");
  }
  // Either path may be a JSON null, which stands for a file that was not picked.
  std::pair<int, Json> import(const Json& perf, const Json& ig) const {
    return web.ipc("content_import", {{"perfCsv", perf}, {"igCsv", ig}});
  }
};

// Runs the same import under two zones, to show which times move with the zone and which don't.
// Noon on 3/14 is 11:00 UTC in Berlin (1710414000000) and 16:00 UTC in New York (1710432000000),
// while an Instagram time of 18:05 Pacific is 1710464700000 in both runs.
TEST(ContentImport, WritesBothFilesJoinedInTheContentZone) {
  // The sheet's own times are Pacific whatever the zone; dates and network times are the zone's.
  struct Case {
    const char* tz;
    std::int64_t noon_0314, tiktok_1805, noon_0318;
  };
  const Case cases[] = {
      {"Europe/Berlin", 1710414000000, 1710435900000, 1710759600000},
      {"Mars/Base", 1710432000000, 1710453900000, 1710777600000},  // not a zone: New York
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    Store s;
    s.set_zone(c.tz);
    const auto perf = s.write("perf.csv", perf_log()), ig = s.write("ig.csv", ig_raw());
    EventLog events(s.web);
    auto [status, answer] = s.import(perf, ig);
    ASSERT_EQ(status, 200) << answer;
    // The nine posts are spread over seven videos, because a row can name several networks: video
    // 1 has an Instagram and a TikTok post, video 4 a TikTok and a YouTube post.
    EXPECT_EQ(dump(answer), R"({"posts":9,"skipped":0,"videos":7})");
    // One event covers the whole import, not one for each video or post.
    EXPECT_EQ(changes(events), 1);

    // The source path shows what identifies a row: the media id if there is one, else the file
    // name, else the date with the caption. The IG row without a log row comes last, after the
    // whole Performance Log. The fifth video is dated today, so its created_at is read back from
    // the store instead of being spelled out, and that value already ends in a newline.
    EXPECT_EQ(s.sql("SELECT source_path, ifnull(song_id, '-'), sound, format, environment, "
                    "ifnull(length_sec, '-'), status, "
                    "winner, imported, created_at FROM c_videos ORDER BY id"),
              "import:ig:1001|1|Midnight|talking|car|13.0|posted|1|1|1710464700000\n"
              "import:ig:1002|-|Original mix|||20.0|posted|0|1|1710518400000\n"
              "import:ig:1003|1|MIDNIGHT|||-|posted|0|1|1710604800000\n"
              "import:row:3/14/2024:Log only|-||||-|posted|0|1|" +
                  std::to_string(c.noon_0314) + "\n" + "import:file:clip5.mp4|-||||-|posted|0|1|" +
                  s.sql("SELECT created_at FROM c_videos WHERE id=5") + "import:ig:1005|-||||-|posted|0|1|" +
                  std::to_string(c.noon_0318) + "\n" + "import:ig:1004|-||||10.0|posted|0|1|1710693000000\n");
    // "Midnight" and "MIDNIGHT" share one song, under the spelling met first, and "Original mix"
    // makes none.
    EXPECT_EQ(s.sql("SELECT title FROM c_songs"), "Midnight\n");
    // Rows 1 and 3 share Hook A. Line breaks in a caption survive, and a cell that looks like a
    // spreadsheet formula is kept as plain text.
    EXPECT_EQ(
        s.sql(
            "SELECT v.id, ifnull(h.text, '-'), v.variant_no, v.caption FROM c_variants v LEFT JOIN c_hooks h "
            "ON h.id=v.hook_id ORDER BY v.id"),
        "1|Hook A|1|Night drive\n#techno\n2|Hook B|1|Second clip\n3|Hook A|1|=HYPERLINK(\"http://x\",\"y\")\n"
        "4|-|1|Log only\n5|-|1|Tonight's drop\n#house #techno\n6|-|1|Sixth\n7|-|1|IG only caption\n");
    // Variant 5 is left out because its time depends on today. A post without a time, like the
    // YouTube one of variant 4, keeps a null schedule and still counts as published. The link of
    // 1003 is the log's, and 1005 has an empty link, not a null one.
    EXPECT_EQ(
        s.sql("SELECT variant_id, platform, post_type, yt_title, ifnull(scheduled_at_utc, '-'), status, "
              "ifnull(platform_media_id, '-'), ifnull(permalink, '-'), ifnull(published_at_utc, '-') FROM "
              "c_posts "
              "WHERE variant_id <> 5 ORDER BY id"),
        "1|instagram|reel||1710464700000|published|1001|https://ig/p/1001|1710464700000\n"
        "1|tiktok|post||" +
            std::to_string(c.tiktok_1805) + "|published|-|-|-\n" +
            "2|instagram|trial_reel||1710518400000|published|1002|https://ig/p/1002|1710518400000\n"
            "3|instagram|reel||1710604800000|published|1003|https://log/1003|1710604800000\n"
            "4|tiktok|post||" +
            std::to_string(c.tiktok_1805) + "|published|-|-|-\n" +
            "4|youtube|short|Log only|-|published|-|-|-\n"
            "6|instagram|reel||" +
            std::to_string(c.noon_0318) + "|published|1005||" + std::to_string(c.noon_0318) +
            "\n7|instagram|trial_reel||1710693000000|published|1004|https://ig/p/1004|1710693000000\n");
    // The YouTube time ten days ahead is still to come.
    EXPECT_EQ(s.sql("SELECT platform, post_type, yt_title, status, scheduled_at_utc > "
                    "CAST(strftime('%s','now') AS INTEGER)*1000 "
                    "FROM c_posts WHERE variant_id=5"),
              "youtube|short|Tonight's drop #house #techno|scheduled|1\n");
    // The reading of 1003 has no fixed time to compare, so it is only checked to lie after the
    // start of 2026 (1767225600000). Missing figures stay null instead of becoming 0, and typeof
    // shows that the views are stored as integers, not text.
    EXPECT_EQ(
        s.sql(
            "SELECT p.platform_media_id, m.captured_at_utc > 1767225600000, ifnull(m.views, '-'), "
            "ifnull(m.avg_watch_sec, '-'), ifnull(m.watch_pct, '-'), ifnull(m.likes, '-'), "
            "ifnull(m.comments, '-'), "
            "ifnull(m.shares, '-'), ifnull(m.saves, '-'), typeof(m.views) FROM c_metrics m JOIN c_posts p ON "
            "p.id=m.post_id ORDER BY m.id"),
        "1001|0|12|6.5|0.5|1234|5|2|1|integer\n"
        "1003|1|100|-|-|-|-|-|-|integer\n"
        "1004|0|500|2.5|0.25|40|3|-|-|integer\n");
    // The other two readings carry exact times that don't move with the zone: 17:00 UTC on 3/20
    // and 15:00 UTC on 3/18, which are 10:00 and 8:00 Pacific.
    EXPECT_EQ(s.sql("SELECT captured_at_utc FROM c_metrics WHERE id IN (1, 3) ORDER BY id"),
              "1710954000000\n1710774000000\n");

    // The same files again add nothing.
    auto [again_status, again] = s.import(perf, ig);
    EXPECT_EQ(again_status, 200);
    // The skipped figure goes by video and not by post: 7 here, against the 9 posts of the first
    // run.
    EXPECT_EQ(dump(again), R"({"posts":0,"skipped":7,"videos":0})");
    EXPECT_EQ(s.sql("SELECT COUNT(*) FROM c_videos"), "7\n");
  }
}

// The stored video has a source path of another form, so the row for 1001 can be recognised only
// by the media id on its post.
TEST(ContentImport, SkipsAMediaIdAlreadySyncedAndPassesOverEmptyRows) {
  Store s;
  s.set_zone("UTC");
  s.sql(
      "INSERT INTO c_videos(id, source_path, status, imported, created_at) VALUES (50, "
      "'metricool:instagram:9', 'posted', 1, 0);"
      "INSERT INTO c_variants(id, video_id, variant_no, caption) VALUES (50, 50, 1, 'synced');"
      "INSERT INTO c_posts(variant_id, platform, post_type, status, platform_media_id) VALUES (50, "
      "'instagram', 'reel', "
      "'published', '1001');");
  // Three rows are skipped: the synced 1001, the second "Same row", whose date and first caption
  // line match the one before, and the second a.mp4, whose file name matches although date and
  // caption differ. The row with just a media id is passed over without being counted.
  const auto perf = s.write("perf.csv",
                            "Date,Caption,IG Media ID,File Name\n"
                            "3/14/2024,Synced already,1001,\n"
                            ",,1002,\n"
                            "3/15/2024,Same row,,\n"
                            "3/15/2024,\"Same row\nother second line\",,\n"
                            "3/15/2024,Own file,,a.mp4\n"
                            "3/16/2024,Same file,,a.mp4\n");
  auto [status, answer] = s.import(perf, nullptr);
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(dump(answer), R"({"posts":0,"skipped":3,"videos":2})");
  EXPECT_EQ(s.sql("SELECT source_path FROM c_videos ORDER BY id"),
            "metricool:instagram:9\nimport:row:3/15/2024:Same row\nimport:file:a.mp4\n");
}

TEST(ContentImport, RefusalsAndErrorsWriteNothing) {
  Store s;
  s.set_zone("UTC");
  const auto perf = s.write("perf.csv", perf_log()), ig = s.write("ig.csv", ig_raw());
  const auto bad_ig = s.write("bad-ig.csv", "Media,Posted\n1,2\n"),
             bad_perf = s.write("bad-perf.csv", "Day,Text\n");
  const auto missing = (s.home / "gone.csv").string();
  // 40 MiB of rows the reader would take.
  const auto huge = (s.home / "huge.csv").string();
  {
    // The block closes the stream before the import reads the file. Each row is 1011 bytes, so
    // 40960 of them make about 39.5 MiB, well over the limit of 32 MB.
    std::ofstream out(huge, std::ios::binary);
    out << "Date,Caption\n";
    const std::string row = "3/14/2024," + std::string(1000, 'x') + "\n";
    for (int i = 0; i < 40 * 1024; ++i) out << row;
  }
  const std::string ig_header = "The IG Raw Data CSV has no 'IG Media ID' / 'Posted At' header.";
  struct Case {
    Json perf, ig;
    std::string error;
  };
  // The third case has two bad files and expects the IG message, which fixes the order of the
  // header checks. In the other cases one good file does not rescue a bad one.
  const Case cases[] = {
      {nullptr, nullptr, "Pick at least one CSV."},
      {perf, bad_ig, ig_header},
      {bad_perf, bad_ig, ig_header},
      {bad_perf, ig, "The Performance Log CSV has no 'Date' / 'Caption' header row."},
      {missing, ig, missing + ": No such file or directory"},
      {huge, ig, huge + ": the file is larger than 32 MB, too big for a tracker export"},
  };
  EventLog events(s.web);
  // The dump is the whole store as SQL text, so a change in any table would show, not just in
  // those an import is known to fill.
  const std::string before = s.sql(".dump");
  for (const auto& c : cases) {
    SCOPED_TRACE(dump(c.perf) + " " + dump(c.ig));
    EXPECT_EQ(s.import(c.perf, c.ig), (std::pair<int, Json>{400, c.error}));
  }
  EXPECT_EQ(s.sql(".dump"), before);

  // The very last insert fails: everything before it goes too.
  s.sql(
      "CREATE TRIGGER full_store BEFORE INSERT ON c_posts WHEN NEW.platform_media_id='1004' "
      "BEGIN SELECT RAISE(ABORT, 'the store is full'); END;");
  // Dumped anew because the trigger is itself part of the dump. The message raised inside the
  // store reaches the caller word for word.
  const std::string with_trigger = s.sql(".dump");
  EXPECT_EQ(s.import(perf, ig), (std::pair<int, Json>{400, "the store is full"}));
  EXPECT_EQ(s.sql(".dump"), with_trigger);
  // Covers the refused calls and the failed import together, since the log was opened before the
  // first of them.
  EXPECT_EQ(changes(events), 0);
}

TEST(ContentImport, PickCsvAsksForOneCsvFileAndNeverFails) {
  Store s;
  auto c = s.web.client();
  // Answers are queued in the order the dialogs will take them: first a list with one path, then
  // null for a cancel.
  ASSERT_EQ(c.Post("/test/dialog", R"(["/data/Perf Log.csv"])", "application/json")->status, 200);
  ASSERT_EQ(c.Post("/test/dialog", "null", "application/json")->status, 200);
  const Json args{{"title", "IG Raw Data CSV"}};
  EXPECT_EQ(s.web.ipc("content_pick_csv", args), (std::pair<int, Json>{200, "/data/Perf Log.csv"}));
  EXPECT_EQ(s.web.ipc("content_pick_csv", args), (std::pair<int, Json>{200, nullptr}));
  // No answer queued: the dialog fails, and that reads as a cancel.
  EXPECT_EQ(s.web.ipc("content_pick_csv", args), (std::pair<int, Json>{200, nullptr}));
  auto all = parse_json(c.Get("/test/calls")->body);
  ASSERT_TRUE(all);
  Json dialogs = Json::array();
  for (auto& call : *all)
    if (call["call"] == "dialog") dialogs.push_back(call);
  // The third dialog counts too: it is recorded although it had no answer to give. Other kinds of
  // calls are filtered out first.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0],
            Json::parse(R"({"call": "dialog", "pick": "file", "multiple": false, "title": "IG Raw Data CSV",
      "filters": [{"name": "CSV", "extensions": ["csv"]}], "startDir": ""})"));
}

}  // namespace
}  // namespace keldrin
