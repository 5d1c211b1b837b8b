// Hook texts read off video frames: real renders read by tesseract, the cache rules with a
// counting ffmpeg, clip lengths, missing language data, overlapping runs and the probe command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "content/frame_text.h"
#include "content/text_keys.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/process.h"
#include "test_util.h"
#include "web_process.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using content::frame_text;

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void sh(const std::vector<std::string>& argv) {
  auto r = process::run(argv);
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
}

enum class Bg { gradient, bars, bright };

struct Look {
  Bg bg = Bg::gradient;
  double size = 62;    // in units of a 1080-wide frame, as the page lays hooks out
  double outline = 7;  // the page's stroke width
  double shadow = 0.35;
  std::vector<std::string> lines;
};

std::string source(Bg bg, int w, int h) {
  switch (bg) {
    case Bg::gradient:
      return fmt::format("gradients=s={0}x{1}:c0=0x1d2b53:c1=0x7e2553:x0=0:y0=0:x1={0}:y1={1}:speed=0.01:r=2", w, h);
    case Bg::bars:
      return fmt::format("testsrc2=s={}x{}:r=2", w, h);
    case Bg::bright:
      return fmt::format("gradients=s={0}x{1}:c0=0xf7f5f0:c1=0xe6ebf2:x0=0:y0=0:x1={0}:y1={1}:speed=0.01:r=2", w, h);
  }
  return {};
}

std::string escape(const std::string& t) {
  std::string out;
  for (char c : t) {
    if (c == '\\' || c == '\'' || c == ':' || c == '%') out += '\\';
    out += c;
  }
  return out;
}

// The lines drawn as the page draws them: centred, each line 1.14 sizes apart, the block centred at
// 0.205 of the height and kept inside the bands, outline half outside the glyphs, a soft shadow.
std::string drawtext(const Look& k, double scale, const std::string& fill, double dy) {
  const double lh = k.size * 1.14, block = lh * static_cast<double>(k.lines.size());
  const double top = std::min(std::max(0.205 * 1920 - block / 2, 0.14 * 1920), 0.8 * 1920 - block);
  std::string out;
  for (std::size_t i = 0; i < k.lines.size(); ++i) {
    const double centre = (top + lh * (static_cast<double>(i) + 0.5)) * scale + dy;
    if (!out.empty()) out += ',';
    out += fmt::format("drawtext=fontfile={}:text='{}':fontsize={:.2f}:fontcolor={}:x=(w-text_w)/2:y={:.2f}-(ascent-descent)/2",
                       kFont, escape(k.lines[i]), k.size * scale, fill, centre);
    if (k.outline > 0) out += fmt::format(":borderw={}:bordercolor=black", std::lround(k.outline / 2 * scale));
  }
  return out;
}

// A clip with the hook burned in for its whole length, `w` wide at 9:16.
void render(const fs::path& out, const Look& k, double seconds, int w = 1440) {
  const int h = w * 16 / 9;
  const double scale = w / 1080.0;
  std::string graph = source(k.bg, w, h) + ",format=yuv420p[bg];";
  if (k.shadow > 0) {
    graph += fmt::format("color=c=black@0:s={}x{}:r=2,format=rgba,{},colorchannelmixer=aa={},gblur=sigma={:.2f}[sh];"
                         "[bg][sh]overlay=format=auto[b2];[b2]",
                         w, h, drawtext(k, scale, "black", k.size * 0.05 * scale), k.shadow, k.size * 0.22 * scale / 2);
  } else {
    graph += "[bg]";
  }
  graph += drawtext(k, scale, "white", 0) + "[v]";
  sh({"ffmpeg", "-v", "error", "-y", "-filter_complex", graph, "-map", "[v]", "-t", fmt::format("{}", seconds),
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
  return out;
}

std::size_t count_lines(const std::string& t) { return static_cast<std::size_t>(std::ranges::count(t, '\n')); }

// Stands in for tesseract where only the cache rules matter.
struct FakeReader : ocr::Reader {
  int reads = 0;
  std::optional<std::string> answer = "HOOK";  // none: the reading is cut short
  bool load() override { return true; }
  std::optional<std::string> read(const std::string& image) override {
    ++reads;
    return fs::exists(image) ? answer : "no image";
  }
};

// An ffmpeg that notes each run (the mode of the frame's folder, then the arguments) and hands
// over to the real one.
struct CountingFfmpeg {
  fs::path script, log;
  explicit CountingFfmpeg(const TempDir& dir) : script(dir / "ffmpeg"), log(dir / "ffmpeg.log") {
    std::ofstream(script) << "#!/bin/sh\nfor last; do :; done\n"
                          << "echo \"$(stat -c %a \"$(dirname \"$last\")\") $*\" >> '" << log.string() << "'\n"
                          << "exec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// TMPDIR pointed at a folder of the test for as long as it lives.
struct TmpDirScope {
  std::optional<std::string> old;
  explicit TmpDirScope(const fs::path& p) {
    if (const char* v = std::getenv("TMPDIR")) old = v;
    ::setenv("TMPDIR", p.c_str(), 1);
  }
  ~TmpDirScope() {
    if (old)
      ::setenv("TMPDIR", old->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
};

std::vector<std::string> frame_entries(const fs::path& tmp) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("varnel-frame")) out.push_back(e.path().string());
  return out;
}

TEST(FrameText, ReadsHooksOffRendersOnEveryBackground) {
  TempDir dir;
  const std::vector<std::vector<std::string>> hooks = {
      {"NO SLEEP"}, {"THIS DROP", "HITS HARD"}, {"Wait for", "the second", "drop"}};
  struct Row {
    Look look;
    bool readable;
  };
  std::vector<Row> rows;
  int i = 0;
  for (Bg bg : {Bg::gradient, Bg::bars, Bg::bright})
    for (double size : {40, 62, 96})
      for (double outline : {0, 7})
        for (double shadow : {0.0, 0.35})
          // White on a bright picture needs its outline to be seen at all.
          rows.push_back({{bg, size, outline, shadow, hooks[static_cast<std::size_t>(i++ % 3)]},
                          !(bg == Bg::bright && outline == 0)});
  // The page's default look breaks this hook in two.
  rows.push_back({{Bg::bars, 62, 7, 0.35, {"THIS DROP", "HITS DIFFERENT"}}, true});

  auto reader = ocr::tesseract();
  Json cache = Json::object();
  std::string report;
  int failed = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Look& k = rows[r].look;
    const fs::path clip = dir / fmt::format("row{}.mp4", r);
    render(clip, k, 3);
    auto text = frame_text(cache, *reader, "/usr/bin/ffmpeg", clip.string());
    ASSERT_TRUE(text) << clip;
    const double sim = content::hook_sim(*text, joined(k.lines));
    const bool bad = rows[r].readable && sim < 0.6;
    failed += bad;
    report += fmt::format("{} bg {} size {} outline {} shadow {} lines {}: {:.2f}{} [{}]\n", bad ? "FAIL" : "ok",
                          static_cast<int>(k.bg), k.size, k.outline, k.shadow, k.lines.size(), sim,
                          rows[r].readable ? "" : " (unreadable, not counted)", *text);
    fs::remove(clip);
  }
  EXPECT_EQ(failed, 0) << report;
}

TEST(FrameText, CacheRules) {
  TempDir dir;
  CountingFfmpeg ffmpeg(dir);
  const fs::path clip = dir / "clip.mp4";
  render(clip, {Bg::gradient, 96, 7, 0, {"NO SLEEP"}}, 3, 360);
  const std::string key = *content::frame_key(clip.string());
  const fs::path moved = dir / "moved.mp4";

  struct Case {
    std::string name;
    Json cache;  // before the call
    std::function<std::string()> prepare;  // the path to read
    std::optional<std::string> answer;
    std::size_t ffmpeg_runs;
    std::function<void(const Json&)> check = [](const Json&) {};
    std::optional<std::string> reads_as = "HOOK";
  };
  const std::vector<Case> cases = {
      {"cached empty text", {{key, ""}}, [&] { return clip.string(); }, "", 0,
       [&](const Json& c) { EXPECT_EQ(c, Json({{key, ""}})); }},
      {"cached text", {{key, "THE HOOK\n"}}, [&] { return clip.string(); }, "THE HOOK\n", 0},
      {"number under the key", {{key, 5}}, [&] { return clip.string(); }, "HOOK\nHOOK\n", 2,
       [&](const Json& c) { EXPECT_EQ(c, Json({{key, "HOOK\nHOOK\n"}})); }},
      {"object under the key", {{key, {{"a", 1}}}}, [&] { return clip.string(); }, "HOOK\nHOOK\n", 2},
      {"touched file", {{key, "OLD\n"}},
       [&] {
         fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::hours(1));
         return clip.string();
       },
       "HOOK\nHOOK\n", 2,
       [&](const Json& c) {
         EXPECT_EQ(c.at(key), "OLD\n");
         EXPECT_EQ(c.size(), 2u);
       }},
      {"moved file", {{key, "OLD\n"}},
       [&] {
         fs::rename(clip, moved);
         return moved.string();
       },
       "HOOK\nHOOK\n", 2,
       [&](const Json& c) {
         EXPECT_EQ(c.at(key), "OLD\n");
         EXPECT_EQ(c.at(*content::frame_key(moved.string())), "HOOK\nHOOK\n");
       }},
      {"file gone", {{"x", "y"}}, [&] { return (dir / "gone.mp4").string(); }, std::nullopt, 0,
       [&](const Json& c) { EXPECT_EQ(c, Json({{"x", "y"}})); }},
      {"reading cut short", {{key, 5}}, [&] { return clip.string(); }, std::nullopt, 1,
       [&](const Json& c) { EXPECT_EQ(c, Json({{key, 5}})); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ffmpeg.log);
    if (fs::exists(moved)) fs::rename(moved, clip);
    const std::string path = c.prepare();
    // The key is taken after the file changed, so each case starts from its own cache.
    Json cache = c.cache;
    FakeReader reader;
    reader.answer = c.reads_as;
    auto text = frame_text(cache, reader, ffmpeg.script.string(), path);
    EXPECT_EQ(text, c.answer);
    EXPECT_EQ(ffmpeg.runs().size(), c.ffmpeg_runs);
    EXPECT_EQ(reader.reads, static_cast<int>(c.ffmpeg_runs));
    c.check(cache);
  }
}

TEST(FrameText, OnlyFramesThatExistAreRead) {
  TempDir dir;
  const std::vector<std::string> hook = {"THIS DROP", "HITS HARD"};
  auto reader = ocr::tesseract();
  struct Case {
    double seconds;
    std::size_t lines;  // line feeds in the answer
  };
  for (const auto& c : std::vector<Case>{{0.8, 0}, {2.0, 2}, {3.0, 4}}) {
    SCOPED_TRACE(c.seconds);
    const fs::path clip = dir / fmt::format("{}.mp4", c.seconds);
    render(clip, {Bg::gradient, 62, 7, 0.35, hook}, c.seconds);
    Json cache = Json::object();
    auto text = frame_text(cache, *reader, "/usr/bin/ffmpeg", clip.string());
    ASSERT_TRUE(text);
    EXPECT_EQ(cache.at(*content::frame_key(clip.string())), *text);
    EXPECT_EQ(count_lines(*text), c.lines) << *text;
    if (c.lines == 0) {
      EXPECT_EQ(*text, "");
    }
    if (c.lines > 0) {
      EXPECT_TRUE(text->ends_with('\n'));
      EXPECT_GE(content::hook_sim(*text, joined(hook)), 0.6) << *text;
    }
    if (c.lines == 4) {
      // The same two lines, once per frame.
      const auto half = text->find('\n', text->find('\n') + 1) + 1;
      EXPECT_EQ(text->substr(0, half), text->substr(half)) << *text;
    }
  }
}

TEST(FrameText, MissingLanguageDataReadsNothingAndIsTriedAgain) {
  TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  render(clip, {Bg::gradient, 96, 7, 0, {"NO SLEEP"}}, 3, 360);
  fs::create_directories(dir / "tessdata");
  auto reader = ocr::tesseract();
  Json cache = Json::object();
  const char* old = std::getenv("TESSDATA_PREFIX");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TESSDATA_PREFIX", (dir / "tessdata").c_str(), 1);
  EXPECT_EQ(frame_text(cache, *reader, "/usr/bin/ffmpeg", clip.string()), std::nullopt);
  EXPECT_EQ(cache, Json::object());
  if (saved)
    ::setenv("TESSDATA_PREFIX", saved->c_str(), 1);
  else
    ::unsetenv("TESSDATA_PREFIX");
  auto text = frame_text(cache, *reader, "/usr/bin/ffmpeg", clip.string());
  ASSERT_TRUE(text);
  EXPECT_GE(content::hook_sim(*text, "NO SLEEP"), 0.6) << *text;

  // A relative path never reaches ffmpeg and nothing is cached for it.
  FakeReader fake;
  Json empty = Json::object();
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(frame_text(empty, fake, "/usr/bin/ffmpeg", "clip.mp4"), std::nullopt);
  fs::current_path(cwd);
  EXPECT_EQ(empty, Json::object());
  EXPECT_EQ(fake.reads, 0);
}

TEST(FrameText, OverlappingRunsKeepTheirFramesApart) {
  TempDir dir;
  fs::create_directories(dir / "tmp");
  TmpDirScope tmp(dir / "tmp");
  CountingFfmpeg ffmpeg(dir);
  const std::vector<std::string> words = {"APPLE", "BANANA", "CHERRY", "DRAGON", "EAGLE",
                                          "FALCON", "GARDEN", "HARBOR", "ISLAND", "JUNGLE"};
  std::vector<std::string> clips;
  for (std::size_t i = 0; i < words.size(); ++i) {
    clips.push_back((dir / fmt::format("{}.mp4", i)).string());
    render(clips.back(), {Bg::gradient, 96, 7, 0, {words[i]}}, 3, 540);
  }
  std::vector<std::vector<std::optional<std::string>>> texts(2);
  auto run = [&](std::size_t t) {
    auto reader = ocr::tesseract();
    Json cache = Json::object();
    for (const auto& c : clips) texts[t].push_back(frame_text(cache, *reader, ffmpeg.script.string(), c));
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(texts[t][i]);
      const std::string& text = *texts[t][i];
      EXPECT_EQ(content::hook_sim(text, words[i] + " " + words[i]), 1.0) << t << " " << i << ": " << text;
      for (std::size_t j = 0; j < words.size(); ++j)
        if (j != i) {
          EXPECT_EQ(text.find(words[j]), std::string::npos) << text;
        }
    }
  EXPECT_TRUE(frame_entries(dir / "tmp").empty());
  const auto runs = ffmpeg.runs();
  EXPECT_EQ(runs.size(), 40u);
  for (const auto& r : runs) {
    EXPECT_TRUE(r.starts_with("700 -v error -y -ss ")) << r;
    EXPECT_NE(r.find((dir / "tmp" / "varnel-frame-").string()), std::string::npos) << r;
  }
}

TEST(FrameText, ProbeReadsWithTheDataFolderCache) {
  TempDir home;
  const fs::path clip = home / "clip.mp4";
  render(clip, {Bg::gradient, 96, 7, 0, {"NO SLEEP"}}, 3, 360);
  testing::WebProcess web(home, {{"KELDRIN_TEST_COMMANDS", "1"}});
  ASSERT_GT(web.port(), 0) << web.stderr_text();
  const fs::path cache_file = home / "data" / std::string(config::bundle_id) / "ocr-cache.json";
  // A cache that holds no object counts as empty and is replaced.
  ASSERT_TRUE(write_file_atomic(cache_file, "[1]"));

  auto [status, answer] = web.ipc("test_frame_text", {{"path", clip.string()}});
  ASSERT_EQ(status, 200) << answer;
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_GE(content::hook_sim(answer.get<std::string>(), "NO SLEEP"), 0.6) << answer;
  auto bytes = read_file(cache_file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, dump(Json{{*content::frame_key(clip.string()), answer}}));

  // A cached entry is answered without a reading; a file that can't be read answers null.
  ASSERT_TRUE(write_file_atomic(cache_file, dump(Json{{*content::frame_key(clip.string()), "CACHED\n"}, {"b", 1}})));
  EXPECT_EQ(web.ipc("test_frame_text", {{"path", clip.string()}}).second, "CACHED\n");
  EXPECT_EQ(web.ipc("test_frame_text", {{"path", (home / "gone.mp4").string()}}).second, nullptr);
  bytes = read_file(cache_file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, dump(Json{{"b", 1}, {*content::frame_key(clip.string()), "CACHED\n"}}));
}

}  // namespace
}  // namespace keldrin
