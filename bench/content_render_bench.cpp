// content_render on a 20 s source at 1440x2560, 60 fps, x264 veryfast CRF 18, asked through the
// real web program as the page asks, beside its peers measured in the same run:
// - one version beside the same ffmpeg argument list run by hand (`vs_hand`: the command's own cost
//   around ffmpeg: reading, the images, reserving and publishing names, the transaction; the
//   median of three rounds, as one 20 s encode against another is at the mercy of the machine);
// - one version beside a plain ffmpeg drawtext run burning the same hook (`vs_drawtext`: the cost of
//   laying a full-frame image over the picture instead of drawing the text);
// - three versions in one run beside three drawtext runs one after another (`vs_three_drawtext`:
//   what one process with one decode buys).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "content/ffmpeg.h"
#include "core/base64.h"
#include "core/db.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fixture.h"

namespace fs = std::filesystem;
using namespace keldrin;

namespace {

process::Options long_wait() {
  process::Options o;
  o.timeout = std::chrono::minutes(30);
  return o;
}

std::string must(const std::string& cmd) {
  auto r = process::run({"sh", "-c", cmd}, long_wait());
  if (!r || r->exit_code != 0) throw std::runtime_error("failed: " + cmd + "\n" + (r ? r->err : r.error()));
  return r->out;
}

double timed(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char* const kHooks[] = {"Wait for the drop", "Made this at 3am", "Nobody finishes a track"};

// The drawtext filter that burns a hook as the page draws it (white, black outline, same place).
std::string drawtext(const std::string& font, const std::string& hook) {
  return fmt::format("drawtext=fontfile='{}':text='{}':fontcolor=white:borderw=8:bordercolor=black:fontsize=120:"
                     "x=(w-tw)/2:y=h*0.3",
                     font, hook);
}

void BM_ContentRender(benchmark::State& state) {
  const fs::path dir = bench::temp_dir();
  const std::string font = text::trim(must("fc-match -f '%{file}' 'sans-serif:bold'"));
  const std::string src = (dir / "src.mp4").string();
  must(fmt::format("ffmpeg -v error -y -f lavfi -i gradients=s=1080x1920:r=30:d=20:speed=0.002 -f lavfi -i "
                   "sine=f=330:d=20 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '{}'",
                   src));
  std::vector<std::string> images, pngs;
  for (int i = 0; i < 3; ++i) {
    images.push_back((dir / fmt::format("hook{}.png", i + 1)).string());
    must(fmt::format("ffmpeg -v error -y -f lavfi -i color=c=black@0:s=1440x2560,format=rgba -vf \"{}\" -frames:v 1 '{}'",
                     drawtext(font, kHooks[i]), images.back()));
    pngs.push_back("data:image/png;base64," + base64::encode(*read_file(images.back())));
  }
  const fs::path renders = dir / "renders";
  fs::create_directories(renders / "hand");
  fs::create_directories(dir / "home");

  bench::WebHost web(dir / "home");
  if (!web.ready()) {
    state.SkipWithError("keldrin-web did not start");
    return;
  }
  auto c = web.client();
  c.set_read_timeout(1800, 0);
  auto post = [&](const std::string& cmd, const Json& args) {
    auto r = c.Post("/ipc/" + cmd, dump(args), "application/json");
    if (!r || r->status != 200) throw std::runtime_error(cmd + ": " + (r ? r->body : std::string("no answer")));
    return r->body;
  };
  post("content_set_settings", {{"patch", {{"render_dir", renders.string()}}}});
  fs::path db_path;
  for (auto& e : fs::recursive_directory_iterator(dir / "home" / "data"))
    if (e.path().filename() == "library.db") db_path = e.path();
  {
    auto db = db::Connection::open(db_path);
    if (!db || !db->execute("INSERT INTO c_videos(id, source_path, length_sec, created_at) VALUES(1, ?1, 20.0, 1)", src)) {
      state.SkipWithError("no video row");
      return;
    }
  }
  const auto ffmpeg = *content::ffmpeg_bin("ffmpeg");
  auto render = [&](int n) {
    Json args{{"videoId", 1},
              {"hooks", std::vector<std::string>(kHooks, kHooks + n)},
              {"pngs", std::vector<std::string>(pngs.begin(), pngs.begin() + n)}};
    return timed([&] { post("content_render", args); });
  };
  auto by_hand = [&] {
    auto argv = content::ffmpeg_args(content::render_format(Json::object()), src, {images[0]},
                                     {(renders / "hand" / "one.mp4").string()});
    argv.insert(argv.begin(), ffmpeg);
    return timed([&] {
      auto r = process::run(argv, long_wait());
      if (!r || r->exit_code != 0) throw std::runtime_error("hand run failed");
    });
  };
  auto plain = [&](int i) {
    return timed([&] {
      auto r = process::run(
          {ffmpeg, "-y", "-hide_banner", "-nostats", "-i", src, "-vf",
           "scale=1440:2560:force_original_aspect_ratio=decrease:flags=lanczos,pad=1440:2560:(ow-iw)/2:(oh-ih)/2,"
           "setsar=1,fps=60," + drawtext(font, kHooks[i]),
           "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a",
           "copy", "-movflags", "+faststart", (renders / "hand" / fmt::format("text{}.mp4", i + 1)).string()},
          long_wait());
      if (!r || r->exit_code != 0) throw std::runtime_error("drawtext run failed");
    });
  };

  for (auto _ : state) {
    // The command beside the hand run in three rounds, the first side alternating, so that
    // neither always starts on a cold cache or a busy spell; the median round is the figure.
    std::vector<double> ratios;
    double one = 0, hand = 0;
    for (int round = 0; round < 3; ++round) {
      must("sync");
      const bool command_first = round % 2 == 0;
      const double a = command_first ? render(1) : by_hand();
      must("sync");
      const double b = command_first ? by_hand() : render(1);
      one += command_first ? a : b;
      hand += command_first ? b : a;
      ratios.push_back(command_first ? a / b : b / a);
    }
    std::ranges::sort(ratios);
    one /= 3;
    hand /= 3;
    must("sync");
    const double text1 = plain(0);
    must("sync");
    const double three = render(3);
    must("sync");
    double texts = 0;
    for (int i = 0; i < 3; ++i) texts += plain(i);
    state.counters["render1_s"] = one;
    state.counters["hand1_s"] = hand;
    state.counters["drawtext1_s"] = text1;
    state.counters["render3_s"] = three;
    state.counters["drawtext3_s"] = texts;
    state.counters["vs_hand"] = ratios[1];
    state.counters["vs_drawtext"] = one / text1;
    state.counters["vs_three_drawtext"] = three / texts;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ContentRender)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
