// The match run through the loopback program: a folder of real renders read by ffmpeg and
// tesseract against a small imported store, the progress events, the text cache across runs (the
// ffmpeg runs seen from outside by strace), a hidden ffmpeg, the folder dialog, a program that
// keeps answering while it reads, and a cache file that survives a kill in mid-write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "content/frame_text.h"
#include "core/config.h"
#include "core/db.h"
#include "core/fileio.h"
#include "core/process.h"
#include "test_util.h"
#include "web_events.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::WebProcess;

// 2026-03-{day}T12:00:00Z in ms, the post times of the store.
std::int64_t noon(int day) { return 1772323200000 + (day - 1) * 86400000LL + 43200000; }

// The payloads of one event, in order, out of the raw stream.
std::vector<Json> payloads(const std::string& raw, const std::string& event) {
  std::vector<Json> out;
  const std::string head = "event: " + event + "\ndata: ";
  for (auto at = raw.find(head); at != std::string::npos; at = raw.find(head, at + 1)) {
    const auto from = at + head.size();
    auto j = parse_json(raw.substr(from, raw.find('\n', from) - from));
    out.push_back(j ? *j : Json("unparsable"));
  }
  return out;
}

std::vector<Json> reading_events(std::size_t n) {
  std::vector<Json> out;
  for (std::size_t k = 1; k <= n; ++k) out.push_back(fmt::format("Reading hooks off the videos… {} of {}", k, n));
  out.push_back("");
  return out;
}

class MatchRun : public ::testing::Test {
 protected:
  // The clips take a while to render, so every test of the suite shares them.
  static void SetUpTestSuite() {
    fixture = new TempDir;
    auto made = process::run(
        {"bash", (fs::path(KELDRIN_SOURCE_DIR) / "tests" / "fixtures" / "match_folder.sh").string(), fixture->path().string()});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  }
  static void TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
  }
  static fs::path posted() { return fixture->path() / "Posted"; }

  // The program over a fresh data folder holding the store, started through `prefix`.
  void start(std::vector<std::string> prefix = {}) {
    web.emplace(home, std::map<std::string, std::string>{{"KELDRIN_TEST_COMMANDS", "1"}, {"KELDRIN_TEST_DIALOGS", "1"}},
                std::vector<std::string>{}, std::move(prefix));
    ASSERT_GT(web->port(), 0) << web->stderr_text();
    data = home / "data" / std::string(config::bundle_id);
    auto c = db::Connection::open(data / "library.db");
    ASSERT_TRUE(c) << c.error();
    db.emplace(std::move(*c));
    auto sql = read_file(fixture->path() / "match-store.sql");
    ASSERT_TRUE(sql);
    ASSERT_TRUE(db->exec(*sql));
    events.emplace(*web);
  }
  void TearDown() override {
    events.reset();
    if (web) web->stop();
  }
  void set_folder(const fs::path& dir) {
    ASSERT_EQ(web->ipc("content_set_settings", {{"patch", {{"match_dir", dir.string()}}}}).first, 200);
  }
  void queue(const Json& paths) {
    auto r = web->client().Post("/test/dialog", dump(paths), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // The progress events that arrived since the previous call.
  std::vector<Json> progress() {
    (void)events->since_mark();
    auto all = payloads(events->raw(), "content-match-progress");
    std::vector<Json> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  Json run() {
    auto [status, answer] = web->ipc("content_match_folder");
    EXPECT_EQ(status, 200) << answer;
    return answer;
  }
  fs::path cache_file() const { return data / "ocr-cache.json"; }

  static inline TempDir* fixture = nullptr;
  TempDir home;
  fs::path data;
  std::optional<WebProcess> web;
  std::optional<db::Connection> db;
  std::optional<EventLog> events;
  std::size_t seen = 0;
};

// The proposals keyed by the file's name.
std::map<std::string, Json> by_file(const Json& answer) {
  std::map<std::string, Json> out;
  for (const auto& p : answer.at("proposals")) out[fs::path(p.at("path").get<std::string>()).filename().string()] = p;
  return out;
}

// The ffmpeg runs strace saw since the previous call, each as its traced line.
struct ExecTrace {
  fs::path file;
  std::size_t lines = 0;
  std::vector<std::string> ffmpeg_runs() {
    std::this_thread::sleep_for(200ms);
    std::ifstream in(file);
    std::vector<std::string> out;
    std::size_t n = 0;
    for (std::string l; std::getline(in, l); ++n)
      if (n >= lines && l.find("execve(\"/usr/bin/ffmpeg\"") != std::string::npos && l.find("resumed") == std::string::npos)
        out.push_back(l);
    lines = n;
    return out;
  }
};

TEST_F(MatchRun, ProposesFilesAndOriginalsAndReadsEachFileOnce) {
  ExecTrace trace{home / "exec.txt"};
  start({"strace", "-f", "--seccomp-bpf", "-qq", "-s", "1024", "-e", "trace=execve", "-e", "signal=none", "-o", trace.file.string()});
  set_folder(posted());
  (void)progress();

  const Json first = run();
  EXPECT_EQ(first.at("files"), 10);
  EXPECT_EQ(first.at("folder"), posted().string());
  EXPECT_EQ(first.at("unmatched"), 3);
  auto got = by_file(first);
  const std::map<std::string, std::int64_t> matched = {{"drop.mp4", 1011}, {"sleep.mp4", 1012}, {"deep.mp4", 1013},
                                                       {"pov.mp4", 1021},  {"sunset.mp4", 1022}, {"golden.mp4", 1031}};
  ASSERT_EQ(got.size(), 7u) << first.dump(1);
  for (const auto& [name, id] : matched) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name)) << first.dump(1);
    EXPECT_EQ(got[name].at("variant_id"), id);
    // The hook read off the file settles it; the one without a hook has two posts of its length.
    EXPECT_EQ(got[name].at("sure"), name != "golden.mp4");
  }
  EXPECT_EQ(got["drop.mp4"], (Json{{"date", noon(1)},
                                   {"file_date", noon(1) - 2 * 3600000},
                                   {"file_length", 5.0},
                                   {"hook", "THIS DROP HITS DIFFERENT"},
                                   {"length", 5.0},
                                   {"path", (posted() / "drop.mp4").string()},
                                   {"sure", true},
                                   {"variant_id", 1011},
                                   {"why", "hook ✓ · length ✓ · same day"}}));
  EXPECT_EQ(got["sunset.mp4"].at("date"), noon(10));  // scheduled, not yet out
  EXPECT_EQ(got["golden.mp4"].at("hook"), "late night sketch");
  EXPECT_EQ(got["golden.mp4"].at("why"), "length ✓ · same day");
  // The original stands for its video's earliest version: the one without a post, dated by the video.
  EXPECT_EQ(got["clean.mp4"], (Json{{"date", noon(1)},
                                    {"file_date", noon(15) - 2 * 3600000},
                                    {"file_length", 17.0},
                                    {"hook", "FIRST TAKE"},
                                    {"length", 17.0},
                                    {"original", true},
                                    {"path", (posted() / "clean.mp4").string()},
                                    {"sure", true},
                                    {"video_id", 105},
                                    {"why", "no hook on screen · length ✓ · 3 versions"}}));
  EXPECT_EQ(first.at("proposals").back(), got["clean.mp4"]);
  EXPECT_EQ(progress(), reading_events(7));
  EXPECT_EQ(trace.ffmpeg_runs().size(), 14u);
  auto cache = parse_json(*read_file(cache_file()));
  ASSERT_TRUE(cache && cache->is_object());
  EXPECT_EQ(cache->size(), 7u);
  EXPECT_EQ(*read_file(cache_file()), dump(*cache));

  // Unchanged files come from the cache, with the same progress.
  EXPECT_EQ(run(), first);
  EXPECT_EQ(progress(), reading_events(7));
  EXPECT_EQ(trace.ffmpeg_runs().size(), 0u);

  // A touched file, and only that one, is read again.
  const fs::path drop = posted() / "drop.mp4";
  const auto was = fs::last_write_time(drop);
  fs::last_write_time(drop, was + 1h);
  const Json third = run();
  fs::last_write_time(drop, was);
  EXPECT_EQ(third, first);
  auto runs = trace.ffmpeg_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_NE(r.find(drop.string()), std::string::npos) << r;
  EXPECT_EQ(parse_json(*read_file(cache_file()))->size(), 8u);

  // A cache file that is no JSON object counts as empty and is written back whole.
  ASSERT_TRUE(write_file_atomic(cache_file(), "["));
  EXPECT_EQ(run(), first);
  EXPECT_EQ(trace.ffmpeg_runs().size(), 14u);
  cache = parse_json(*read_file(cache_file()));
  ASSERT_TRUE(cache && cache->is_object());
  EXPECT_EQ(cache->size(), 7u);

  // strace ends with the program it started, so the program is the one to stop.
  events.reset();
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", web->pid()));
  pid_t program = 0;
  if (children >> program) ::kill(program, SIGTERM);
}

TEST_F(MatchRun, WithoutFfmpegMatchesByLengthAndDateAlone) {
  // ffmpeg is hidden in a mount namespace of the program's own.
  start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind /dev/null /usr/bin/ffmpeg && exec \"$0\" \"$@\""});
  set_folder(posted());
  (void)progress();
  ASSERT_TRUE(write_file_atomic(cache_file(), "{\"kept\":\"as is\"}"));
  const auto before = fs::last_write_time(cache_file());
  std::this_thread::sleep_for(20ms);

  const Json answer = run();
  EXPECT_EQ(answer.at("files"), 10);
  EXPECT_EQ(progress(), std::vector<Json>{""});
  EXPECT_EQ(*read_file(cache_file()), "{\"kept\":\"as is\"}");
  EXPECT_EQ(fs::last_write_time(cache_file()), before);
  // Three files of 5 s for three posts of 5 s, two of 9 s for two, one of 13 s near two and the
  // clean cut of 17 s for three: with no hook to tell them apart none is sure, and without a
  // reading no file can be an original.
  ASSERT_EQ(answer.at("proposals").size(), 7u) << answer.dump(1);
  for (const auto& p : answer.at("proposals")) {
    EXPECT_FALSE(p.contains("original")) << p;
    EXPECT_FALSE(p.at("sure").get<bool>()) << p;
    EXPECT_TRUE(p.at("why").get<std::string>().starts_with("length ✓")) << p;
  }
  EXPECT_EQ(answer.at("unmatched"), 3);
}

TEST_F(MatchRun, FolderDialogWhenTheFolderIsUnsetOrGone) {
  start();
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // match_dir before the run
    Json dialog;                        // what the dialog answers
    bool runs;
  };
  const std::vector<Case> cases = {
      {"unset, cancelled", std::nullopt, nullptr, false},
      {"gone, cancelled", (home / "gone").string(), nullptr, false},
      {"unset, chosen", std::nullopt, Json::array({posted().string()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->exec("DELETE FROM settings WHERE key='content'"));
    if (c.stored) set_folder(*c.stored);
    queue(c.dialog);
    (void)progress();
    const Json answer = run();
    if (!c.runs) {
      EXPECT_EQ(answer, nullptr);
      EXPECT_TRUE(progress().empty());
      continue;
    }
    EXPECT_EQ(answer.at("files"), 10);
    EXPECT_EQ(db->query_text("SELECT json_extract(value, '$.match_dir') FROM settings WHERE key='content'")->value_or(""),
              posted().string());
  }
}

TEST_F(MatchRun, KeepsAnsweringWhileItReads) {
  start();
  // Twenty copies of one render, each read on its own.
  const fs::path many = home / "many";
  fs::create_directories(many);
  for (int i = 0; i < 20; ++i) fs::copy_file(posted() / "drop.mp4", many / fmt::format("copy{:02}.mp4", i));
  set_folder(many);
  auto running = std::async(std::launch::async, [&] { return web->ipc("content_match_folder"); });
  ASSERT_TRUE(events->wait_text("Reading hooks off the videos… 2 of 20", 60s));
  std::chrono::milliseconds worst{0};
  int asked = 0;
  while (running.wait_for(0ms) != std::future_status::ready && asked < 40) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(web->ipc("content_state").first, 200);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ++asked;
    std::this_thread::sleep_for(50ms);
  }
  auto [status, answer] = running.get();
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(answer.at("files"), 20);
  EXPECT_GT(asked, 5);
  EXPECT_LT(worst, 200ms);
}

TEST(MatchCache, AKillInMidWriteLeavesAReadableCache) {
  TempDir dir;
  Json big = Json::object();
  for (int i = 0; i < 20000; ++i) big[fmt::format("/videos/clip{}.mp4|123456|1772323200", i)] = "SOME HOOK TEXT\nSOME HOOK TEXT\n";
  content::save_frame_cache(dir.path(), Json{{"first", "x"}});
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) content::save_frame_cache(dir.path(), big);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto text = read_file(dir / "ocr-cache.json");
    ASSERT_TRUE(text) << round;
    auto parsed = parse_json(*text);
    ASSERT_TRUE(parsed && parsed->is_object()) << round;
  }
}

}  // namespace
}  // namespace keldrin
