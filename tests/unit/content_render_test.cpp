// The ffmpeg render of hook versions: the argument list and graph, the locator, the encoder
// probe, and real runs (tiny lavfi sources) with their progress, failures and clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "content/ffmpeg.h"
#include "core/fileio.h"
#include "core/process.h"
#include "sh.h"
#include "test_app.h"
#include "test_util.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;
using content::RenderFormat;

using testing::sh;

// The single quotes keep the shell from splitting or expanding the path. They can't protect a
// quote inside the path, so this works only for paths without one.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The numbered placeholders let the length, {0}, go to both the picture and the 440 Hz tone, so
// the two streams end together. The colour is a flat blue, which the red and white overlays can be
// told apart from.
void make_source(const fs::path& out, int seconds, const std::string& size, int fps) {
  sh(fmt::format(
      "ffmpeg -v error -y -f lavfi -i color=c=0x204080:s={1}:r={2}:d={0} -f lavfi -i sine=f=440:d={0} "
      "-c:v libx264 -preset ultrafast -c:a aac -shortest {3}",
      seconds, size, fps, q(out)));
}

// A transparent image with an expression per channel, scaled by the graph to the whole frame.
void make_png(const fs::path& out, const std::string& rgba) {
  // The double quotes are for the shell, because the expressions hold brackets and single quotes.
  // The single quotes reach ffmpeg, where they keep the commas inside an expression from ending
  // the filter. At 72x128 the image has the 9:16 shape of the output, so a 720x1280 frame enlarges
  // it exactly ten times.
  sh(fmt::format("ffmpeg -v error -y -f lavfi -i \"color=c=black@0:s=72x128,format=rgba,geq={}\" -frames:v 1 {}",
                 rgba, q(out)));
}
// A white band across rows 96-112 (of 128): the text band of a hook.
const char* kBand = "r=255:g=255:b=255:a='if(between(Y,96,112),255,0)'";
// An opaque red square in the top-left quarter.
const char* kSquare = "r=255:g=0:b=0:a='if(lt(X,36)*lt(Y,32),255,0)'";

Json settings_with(std::initializer_list<std::pair<const char*, Json>> kv) {
  Json s = Json::object();
  for (auto& [k, v] : kv) s[k] = v;
  return s;
}

TEST(RenderFormat, ReadsWidthRateAndEncoderFromSettings) {
  struct Case {
    Json width;
    int expect;
  };
  // A width counts as a whole number or as text that is one after trimming, with an optional plus
  // sign. Anything else, or a number that is not an offered width such as 1000, falls back to 1440
  // without an error.
  for (const auto& c : std::vector<Case>{{"1080", 1080},
                                         {1080, 1080},
                                         {" 720 ", 720},
                                         {"+720", 720},
                                         {"2160", 2160},
                                         {"1000", 1440},
                                         {"4K", 1440},
                                         {-720, 1440},
                                         {1440.5, 1440},
                                         {"", 1440},
                                         {true, 1440},
                                         {Json(), 1440}}) {
    // A null entry stands for a missing key, not for a key holding null, so this case checks the
    // default of an untouched setting.
    Json s = c.width.is_null() ? Json::object() : settings_with({{"render_width", c.width}});
    auto f = content::render_format(s);
    EXPECT_EQ(f.width, c.expect) << c.width.dump();
    // Multiplying before dividing keeps the integer sum exact: 1080 * 16 / 9 is 17280 / 9 = 1920.
    // The accepted widths all divide by 9, so no height is rounded.
    EXPECT_EQ(f.height, c.expect * 16 / 9) << c.width.dump();
  }
  struct Rate {
    Json fps;
    std::optional<int> expect;
  };
  // An empty optional means that the source's own rate is kept, and only the exact word "source"
  // gives it: a capital or a leading blank makes it 60. Numbers are kept from 24 to 120 inclusive,
  // so 23 and 121 on either side also become 60.
  for (const auto& c : std::vector<Rate>{{"source", std::nullopt},
                                         {"Source", 60},
                                         {" source", 60},
                                         {30, 30},
                                         {"31", 31},
                                         {23, 60},
                                         {121, 60},
                                         {"24", 24},
                                         {120, 120},
                                         {Json(), 60}}) {
    Json s = c.fps.is_null() ? Json::object() : settings_with({{"render_fps", c.fps}});
    EXPECT_EQ(content::render_format(s).fps, c.expect) << c.fps.dump();
  }
  // Unlike "source" in the rate setting, this word may have blanks around it, but its case must
  // still match.
  for (auto [value, hw] : std::vector<std::pair<const char*, bool>>{
           {"videotoolbox", true}, {" videotoolbox ", true}, {"VideoToolbox", false}, {"", false}, {"x264", false}})
    EXPECT_EQ(content::render_format(settings_with({{"render_encoder", value}})).encoder ==
                  content::Encoder::videotoolbox,
              hw)
        << value;
}

TEST(RenderFormat, HardwareBitRateFollowsSizeAndRate) {
  struct Case {
    int width;
    const char* slow;
    const char* fast;
  };
  for (const auto& c : std::vector<Case>{{720, "7M", "11M"}, {1080, "16M", "24M"}, {1440, "28M", "43M"},
                                         {2160, "64M", "96M"}}) {
    // The lower bit rate holds up to and including 30 frames a second. "source" belongs here too,
    // as no number is known for it when the settings are read.
    for (Json rate : {Json("source"), Json(24), Json(30)})
      EXPECT_EQ(content::render_format(settings_with({{"render_width", c.width}, {"render_fps", rate}})).bitrate, c.slow)
          << c.width << " " << rate.dump();
    // 31 is the first rate that gets the higher figure, so this list and the one before it pin the
    // switch from both sides.
    for (Json rate : {Json(31), Json(60), Json(120)})
      EXPECT_EQ(content::render_format(settings_with({{"render_width", c.width}, {"render_fps", rate}})).bitrate, c.fast)
          << c.width << " " << rate.dump();
  }
}

TEST(RenderFormat, GraphAndArgumentsAreExact) {
  RenderFormat two = content::render_format(Json::object());
  // Input 0 is the source and input i is the image of version i. The source is scaled and padded
  // once, then split into one branch per version, so that work isn't repeated for each output.
  EXPECT_EQ(content::filter_graph(two, 2),
            "[0:v]scale=1440:2560:force_original_aspect_ratio=decrease:flags=lanczos,pad=1440:2560:(ow-iw)/2:(oh-ih)/2,"
            "setsar=1,fps=60,format=yuv420p,split=2[v1][v2];[1:v]scale=1440:2560[h1];[v1][h1]overlay=0:0:format=yuv420[o1];"
            "[2:v]scale=1440:2560[h2];[v2][h2]overlay=0:0:format=yuv420[o2]");
  RenderFormat one = content::render_format(settings_with({{"render_width", "720"}, {"render_fps", "source"}}));
  // With a single image there is no split, and the prepared source is labelled [v1] directly. The
  // "source" rate shows as a missing fps filter, not as one with a special value.
  EXPECT_EQ(content::filter_graph(one, 1),
            "[0:v]scale=720:1280:force_original_aspect_ratio=decrease:flags=lanczos,pad=720:1280:(ow-iw)/2:(oh-ih)/2,"
            "setsar=1,format=yuv420p[v1];[1:v]scale=720:1280[h1];[v1][h1]overlay=0:0:format=yuv420[o1]");

  // The audio map "0:a?" ends in a question mark so that a source without sound still renders.
  // Sound is copied, never encoded again, which the audio checksum in the render test relies on.
  auto args = content::ffmpeg_args(one, "/s.mp4", {"/a.png"}, {"/o.mp4"});
  EXPECT_EQ(args, (std::vector<std::string>{"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", "/s.mp4",
                                            "-i", "/a.png", "-filter_complex", content::filter_graph(one, 1), "-map",
                                            "[o1]", "-map", "0:a?", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                                            "18", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "copy",
                                            "-movflags", "+faststart", "/o.mp4"}));
  RenderFormat hw = content::render_format(settings_with({{"render_encoder", "videotoolbox"}}));
  auto hargs = content::ffmpeg_args(hw, "/s.mp4", {"/a.png", "/b.png"}, {"/o1.mp4", "/o2.mp4"});
  // Seventeen arguments are exactly the block of the second output, from its first -map to its
  // path. Each output repeats all its codec options, because ffmpeg applies such options only to
  // the next output file. The rate 43M is that of the default 1440 width at 60 frames.
  std::vector<std::string> tail(hargs.end() - 17, hargs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-map", "[o2]", "-map", "0:a?", "-c:v", "h264_videotoolbox", "-b:v", "43M",
                                            "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags",
                                            "+faststart", "/o2.mp4"}));
  // Five general arguments come first, then an -i pair for each input: the source is at index 6,
  // the first image at 8 and the second at 10.
  EXPECT_EQ(hargs[10], "/b.png");
}

TEST(FfmpegLocator, FixedFoldersThenPathThenExecutableFolder) {
  TempDir tmp;
  // The folder "dirfixed" holds a directory called ffmpeg, which has the right name but must not
  // be taken for the program.
  for (auto d : {"fixed", "p1", "p2", "exe", "empty", "dirfixed/ffmpeg"}) fs::create_directories(tmp / d);
  // The file is written without execute permission, so the search is expected to go by a regular
  // file being there, not by its mode. The stream is a temporary and closes at the end of the
  // statement, so the file is complete before the next lookup.
  auto put = [&](const char* d) { std::ofstream(tmp / d / "ffmpeg") << "#!/bin/sh\n"; };
  auto places = [&](std::vector<const char*> fixed, std::optional<std::string> path) {
    content::ProgramPlaces p;
    for (auto f : fixed) p.fixed.push_back(tmp / f);
    p.path_env = path;
    p.exe_dir = tmp / "exe";
    return p;
  };
  std::string p1 = (tmp / "p1").string(), p2 = (tmp / "p2").string(), empty = (tmp / "empty").string();
  // The programs are put in place from the lowest priority to the highest. Each new one therefore
  // has to win over all those already there, and one set of folders serves the whole test.
  put("exe");
  EXPECT_EQ(content::find_program("ffmpeg", places({"empty", "dirfixed"}, empty + ":" + p1)), (tmp / "exe/ffmpeg").string());
  // The byte 0xff can't occur in valid UTF-8. A search path holding it must not stop the lookup,
  // which goes on to the executable's folder.
  EXPECT_EQ(content::find_program("ffmpeg", places({"empty"}, "\xff" + p1)), (tmp / "exe/ffmpeg").string());
  put("p2");
  // The double colon leaves an empty entry in the search path. It has to be passed over so that
  // the folder after it is still reached.
  EXPECT_EQ(content::find_program("ffmpeg", places({"empty"}, empty + "::" + p2)), (tmp / "p2/ffmpeg").string());
  put("p1");
  EXPECT_EQ(content::find_program("ffmpeg", places({"empty"}, p1 + ":" + p2)), (tmp / "p1/ffmpeg").string());
  put("fixed");
  EXPECT_EQ(content::find_program("ffmpeg", places({"empty", "fixed"}, p1 + ":" + p2)), (tmp / "fixed/ffmpeg").string());
  auto none = places({"empty"}, empty);
  // Without an executable folder the last fallback is gone, and the answer is an empty optional
  // instead of a bare name.
  none.exe_dir.reset();
  EXPECT_EQ(content::find_program("ffmpeg", none), std::nullopt);
  EXPECT_TRUE(content::ffmpeg_bin("ffmpeg").has_value());
}

struct Probe {
  std::string codec, profile, pix_fmt, size, rate, duration;
};
// Each answer of ffprobe is a key=value line, matched by key, so the order of the lines doesn't
// matter. Width and height are collected apart and joined after the loop for that reason. The
// duration is rounded to one decimal, so 3.02 seconds reads as "3.0" and small differences from
// frame or audio packet lengths don't fail a test.
Probe probe(const fs::path& f) {
  std::string out = sh("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,pix_fmt,width,height,"
                       "r_frame_rate -show_entries format=duration -of default=nw=1 " + q(f));
  Probe p;
  std::string w, h;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "codec_name") p.codec = v;
    if (k == "profile") p.profile = v;
    if (k == "pix_fmt") p.pix_fmt = v;
    if (k == "width") w = v;
    if (k == "height") h = v;
    if (k == "r_frame_rate") p.rate = v;
    if (k == "duration") p.duration = fmt::format("{:.1f}", std::stod(v));
  }
  p.size = w + "x" + h;
  return p;
}

// The offsets of the top-level boxes of an MP4 file, by type.
std::map<std::string, std::size_t> top_boxes(const fs::path& f) {
  auto bytes = read_file(f);
  std::map<std::string, std::size_t> at;
  if (!bytes) return at;
  const std::string& b = *bytes;
  std::size_t pos = 0;
  // A box starts with eight bytes: a four-byte big-endian size, which counts the header too, and a
  // four-letter type. Fewer bytes than that at the end can't be a box.
  while (pos + 8 <= b.size()) {
    // The cast to an unsigned byte comes first because char may be signed: a byte of 0x80 or more
    // would otherwise spread its sign over the higher bits.
    std::uint64_t size = (std::uint64_t(std::uint8_t(b[pos])) << 24) | (std::uint64_t(std::uint8_t(b[pos + 1])) << 16) |
                         (std::uint64_t(std::uint8_t(b[pos + 2])) << 8) | std::uint8_t(b[pos + 3]);
    at.emplace(b.substr(pos + 4, 4), pos);
    // Sizes below eight are special in MP4: 0 means up to the end of the file and 1 means that a
    // 64-bit size follows. The walk stops there, after noting the box, and a size of 0 can't make
    // it loop for ever.
    if (size < 8) break;
    pos += size;
  }
  return at;
}

// The RGB of one pixel of the frame at `t` seconds.
std::array<int, 3> pixel(const fs::path& f, double t, int x, int y, int width) {
  std::string raw = sh(fmt::format("ffmpeg -v error -ss {} -i {} -frames:v 1 -f rawvideo -pix_fmt rgb24 -", t, q(f)));
  // The raw frame is row after row of three-byte pixels, so `width` must be the real width of the
  // video. For (500, 1040) at width 720 the offset is (1040 * 720 + 500) * 3 = 2,247,900.
  std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  if (raw.size() < at + 3) return {-1, -1, -1};
  return {std::uint8_t(raw[at]), std::uint8_t(raw[at + 1]), std::uint8_t(raw[at + 2])};
}

// With -c copy the checksum covers the stored audio packets, not decoded sound. Two files agree
// only if the stream was carried over unchanged.
std::string audio_md5(const fs::path& f) { return sh("ffmpeg -v error -i " + q(f) + " -map 0:a -c copy -f md5 -"); }

// The file inside makes the folder non-empty, so removing it takes a recursive delete, and a test
// can also see whether its content was kept.
fs::path new_temp(const TempDir& tmp, const char* name) {
  fs::create_directories(tmp / name);
  std::ofstream(tmp / name / "hook1.png") << "x";
  return tmp / name;
}

TEST(RunFfmpeg, RendersEachImageOverItsOwnCopyOfTheSource) {
  TempDir tmp;
  testing::TestApp app;
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  make_source(tmp / "src.mp4", 3, "1080x1920", 30);
  make_png(tmp / "band.png", kBand);
  make_png(tmp / "square.png", kSquare);
  std::vector<std::string> outs = {(tmp / "o1.mp4").string(), (tmp / "o2.mp4").string()};
  auto temp = new_temp(tmp, "work");
  auto ok = content::run_ffmpeg(app, 7, *ffmpeg, (tmp / "src.mp4").string(), 3.0,
                                {(tmp / "band.png").string(), (tmp / "square.png").string()}, outs,
                                settings_with({{"render_width", 720}}), temp);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(fs::exists(temp));
  const std::string source_audio = audio_md5(tmp / "src.mp4");
  ASSERT_FALSE(source_audio.empty());
  for (const auto& o : outs) {
    // The source is 1080x1920 at 30 frames, so the size here comes from the setting and the 60/1
    // from the default rate, not from the input.
    auto p = probe(o);
    EXPECT_EQ(p.codec, "h264") << o;
    EXPECT_EQ(p.profile, "High") << o;
    EXPECT_EQ(p.pix_fmt, "yuv420p") << o;
    EXPECT_EQ(p.size, "720x1280") << o;
    EXPECT_EQ(p.rate, "60/1") << o;
    EXPECT_EQ(p.duration, "3.0") << o;
    EXPECT_EQ(audio_md5(o), source_audio) << o;
    auto boxes = top_boxes(o);
    ASSERT_TRUE(boxes.contains("moov") && boxes.contains("mdat")) << o;
    // The index box moov lies before the media data only because of +faststart. Players need it
    // first to begin before the whole file is loaded.
    EXPECT_LT(boxes["moov"], boxes["mdat"]) << o;
  }
  // The square covers x < 360, y < 320 of a 720x1280 frame; the band rows 960-1120.
  auto is_red = [](std::array<int, 3> c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; };
  // The limits are loose because yuv420p and lossy encoding shift colours a little, yet they stay
  // far from the blue background.
  auto is_white = [](std::array<int, 3> c) { return c[0] > 220 && c[1] > 220 && c[2] > 220; };
  // Divided by ten, (180, 160) is (18, 16) on the small image, in the middle of the square, and
  // (500, 1040) is (50, 104), inside the band and outside the square. Testing both points in both
  // files shows that each output got its own image and none of the other's.
  EXPECT_FALSE(is_red(pixel(outs[0], 1.5, 180, 160, 720)));
  EXPECT_TRUE(is_red(pixel(outs[1], 1.5, 180, 160, 720)));
  EXPECT_TRUE(is_white(pixel(outs[0], 1.5, 500, 1040, 720)));
  EXPECT_FALSE(is_white(pixel(outs[1], 1.5, 500, 1040, 720)));

  // "source" keeps the source's rate.
  std::string one = (tmp / "one.mp4").string();
  ok = content::run_ffmpeg(app, 7, *ffmpeg, (tmp / "src.mp4").string(), std::nullopt, {(tmp / "band.png").string()},
                           {one}, settings_with({{"render_width", "720"}, {"render_fps", "source"}}),
                           new_temp(tmp, "work2"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(probe(one).rate, "30/1");
  EXPECT_EQ(probe(one).duration, "3.0");
}

TEST(RunFfmpeg, ProgressRisesStaysBelowAHundredAndEndsEmpty) {
  TempDir tmp;
  testing::TestApp app;
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  // The length given to the run below equals that of this source, since the percentages are worked
  // out against it.
  make_source(tmp / "src.mp4", 20, "108x192", 24);
  make_png(tmp / "band.png", kBand);
  auto ok = content::run_ffmpeg(app, 42, *ffmpeg, (tmp / "src.mp4").string(), 20.0, {(tmp / "band.png").string()},
                                {(tmp / "o.mp4").string()},
                                settings_with({{"render_width", 720}, {"render_fps", 24}}), new_temp(tmp, "work"));
  ASSERT_TRUE(ok) << ok.error();
  std::vector<std::string> msgs;
  for (const auto& e : app.events())
    if (e.event == "content-progress") {
      // Position 1 is right after the opening brace, so "msg" has to be the first key of the
      // payload.
      EXPECT_EQ(e.payload.dump().find("\"msg\""), 1u) << e.payload.dump();
      EXPECT_EQ(e.payload["video_id"], 42);
      msgs.push_back(e.payload["msg"].get<std::string>());
    }
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back(), "");
  int last = -1;
  // The bound leaves out the last message, which is the empty one that clears the display.
  // Starting `last` at -1 lets a first message of 0% pass, and equal neighbours are allowed.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    const std::string prefix = "Rendering 1 versions… ";
    ASSERT_TRUE(msgs[i].starts_with(prefix) && msgs[i].ends_with("%")) << msgs[i];
    // The ellipsis takes three bytes in UTF-8, but size() and substr() both count bytes, so the
    // cut falls right before the number. stoi then stops at the percent sign.
    int pct = std::stoi(msgs[i].substr(prefix.size()));
    EXPECT_GE(pct, last) << msgs[i];
    EXPECT_LT(pct, 100);
    last = pct;
  }
}

// A stand-in ffmpeg: lists libx264 when probed; otherwise creates its last argument (the output)
// and runs `body`.
fs::path fake_ffmpeg(const TempDir& tmp, const std::string& name, const std::string& body) {
  fs::path p = tmp / name;
  // The probe is known by its second argument, -encoders, and leaves before anything is written.
  // The .args file therefore exists only after a render call, and holds its arguments.
  std::ofstream(p) << "#!/bin/sh\n"
                      "if [ \"$2\" = -encoders ]; then echo ' V..... libx264  H.264'; exit 0; fi\n"
                      "echo \"$@\" > \"$0.args\"\n"
                      "for a; do last=$a; done; : > \"$last\"\n"
                   << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(RunFfmpeg, FailuresRemoveOutputsAndTempAndAnswerTheLastErrorLine) {
  TempDir tmp;
  std::string e1000;
  // The letter takes two bytes in UTF-8, so a cut at 300 bytes would give 150 letters. The
  // expected answer shows that the limit counts characters.
  for (int i = 0; i < 1000; ++i) e1000 += "é";
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // The answer is the last line of the error output that isn't blank, without its carriage return,
  // or nothing if that line isn't valid UTF-8. "flood" writes a mebibyte to the error output, far
  // more than a pipe holds, before its other output, so the runner has to keep reading both.
  // "killed" ends by a signal instead of an exit code and must count as a failure too.
  std::vector<Case> cases = {
      {"long", "printf 'first\\n" + e1000 + "\\n  \\n' >&2; exit 1", "ffmpeg failed: " + e300},
      {"empty", "exit 1", "ffmpeg failed: "},
      {"crlf", "printf 'a\\r\\nlast words\\r\\n' >&2; exit 2", "ffmpeg failed: last words"},
      {"not_utf8", "printf 'bad \\377\\n' >&2; exit 1", "ffmpeg failed: "},
      {"flood", "head -c 1048576 /dev/zero | tr '\\0' y >&2; echo out_time_us=100000; printf '\\nthe end\\n' >&2; exit 3",
       "ffmpeg failed: the end"},
      {"killed", "echo out_time_us=100000; echo 'half way' >&2; kill -9 $$", "ffmpeg failed: half way"},
  };
  for (const auto& c : cases) {
    testing::TestApp app;
    auto bin = fake_ffmpeg(tmp, c.name, c.body);
    auto temp = new_temp(tmp, "work");
    std::vector<std::string> outs = {(tmp / "o1.mp4").string(), (tmp / "o2.mp4").string()};
    // The fake creates only its last argument, which is o2. The first output is put there by hand,
    // so the test also shows that a file from before the run is removed on failure.
    std::ofstream(outs[0]) << "old";
    auto r = content::run_ffmpeg(app, 3, bin.string(), (tmp / "src.mp4").string(), 1.0,
                                 {"/a.png", "/b.png"}, outs, Json::object(), temp);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.answer) << c.name;
    EXPECT_FALSE(fs::exists(outs[0]) || fs::exists(outs[1])) << c.name;
    EXPECT_FALSE(fs::exists(temp)) << c.name;
    auto ev = app.events();
    ASSERT_FALSE(ev.empty()) << c.name;
    EXPECT_EQ(ev.back().payload["msg"], "") << c.name;
  }

  // A source cut short: ffmpeg's own last line, nothing left behind.
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  ASSERT_TRUE(ffmpeg);
  make_source(tmp / "whole.mp4", 1, "108x192", 24);
  auto bytes = read_file(tmp / "whole.mp4");
  ASSERT_TRUE(bytes);
  // make_source doesn't ask for +faststart, so the index lies at the end of the file and the first
  // half lacks it. ffmpeg can't open such a file and says so itself.
  std::ofstream(tmp / "cut.mp4", std::ios::binary) << bytes->substr(0, bytes->size() / 2);
  make_png(tmp / "band.png", kBand);
  testing::TestApp app;
  auto temp = new_temp(tmp, "work");
  std::string out = (tmp / "cut-out.mp4").string();
  auto r = content::run_ffmpeg(app, 3, *ffmpeg, (tmp / "cut.mp4").string(), 1.0, {(tmp / "band.png").string()}, {out},
                               settings_with({{"render_width", 720}}), temp);
  ASSERT_FALSE(r);
  // The prefix is 15 characters long, so a longer error carries some text from ffmpeg. The wording
  // is left open because it belongs to the installed program.
  EXPECT_TRUE(r.error().starts_with("ffmpeg failed: ") && r.error().size() > 15) << r.error();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(temp));
}

TEST(RunFfmpeg, UnknownLengthSendsOnlyTheEndAndAStartFailureLeavesEverything) {
  TempDir tmp;
  {
    testing::TestApp app;
    // Half a second is reported, but without a total length there is nothing to take a percentage
    // of, so only the closing empty message may follow.
    auto bin = fake_ffmpeg(tmp, "ok", "echo out_time_us=500000; echo progress=end; exit 0");
    auto r = content::run_ffmpeg(app, 9, bin.string(), "/src.mp4", std::nullopt, {"/a.png"},
                                 {(tmp / "o.mp4").string()}, Json::object(), new_temp(tmp, "work"));
    ASSERT_TRUE(r) << r.error();
    auto ev = app.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload.dump(), R"({"msg":"","video_id":9})");
    EXPECT_TRUE(fs::exists(tmp / "o.mp4"));
  }
  {
    // "videotoolbox" skips the probe, so the missing program is found out at the start.
    testing::TestApp app;
    auto temp = new_temp(tmp, "kept");
    auto r = content::run_ffmpeg(app, 9, (tmp / "nowhere").string(), "/src.mp4", 1.0, {"/a.png"},
                                 {(tmp / "o.mp4").string()}, settings_with({{"render_encoder", "videotoolbox"}}), temp);
    ASSERT_FALSE(r);
    // This is the system's own text for a missing file, passed on without the "ffmpeg failed"
    // prefix. As nothing ran, the folder stays and not even the closing empty message is sent.
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::exists(temp / "hook1.png"));
    EXPECT_TRUE(app.events().empty());
  }
}

TEST(RunFfmpeg, InputsThatAreNotAbsolutePathsNeverReachFfmpeg) {
  TempDir tmp;
  testing::TestApp app;
  auto bin = fake_ffmpeg(tmp, "fake", "exit 0");
  // Each pair has one bad member: a URL, an ffmpeg protocol, standard input, a relative path or an
  // empty one. ffmpeg would open several of these as something other than a local file, so both
  // the source and the images must begin with a slash.
  for (auto [source, image] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:9/x.mp4", "/a.png"}, {"concat:/a.mp4|/b.mp4", "/a.png"}, {"-", "/a.png"},
           {"src.mp4", "/a.png"}, {"/src.mp4", "pipe:0"}, {"", "/a.png"}}) {
    auto r = content::run_ffmpeg(app, 1, bin.string(), source, 1.0, {image}, {(tmp / "o.mp4").string()},
                                 Json::object(), new_temp(tmp, "work"));
    EXPECT_FALSE(r) << source << " " << image;
    EXPECT_FALSE(fs::exists(bin.string() + ".args")) << source;
  }
  EXPECT_TRUE(app.events().empty());
}

TEST(RunFfmpeg, EncoderProbeRunsOnceAndNeverForTheHardwareSetting) {
  TempDir tmp;
  fs::path counter = tmp / "count";
  fs::path bin = tmp / "counting-ffmpeg";
  // Each probe adds one line to the counter file. The pause keeps the first probe running long
  // enough for the second thread to arrive while it is still open.
  std::ofstream(bin) << "#!/bin/sh\n"
                        "if [ \"$2\" = -encoders ]; then echo x >> " << q(counter)
                     << "; sleep 0.3; echo ' V..... libx264'; exit 0; fi\n"
                        "echo \"$@\" > \"$0.args\"; exit 0\n";
  fs::permissions(bin, fs::perms::owner_all);
  testing::TestApp app;
  // The hardware setting renders here with libx264 and never asks.
  auto r = content::run_ffmpeg(app, 1, bin.string(), "/s.mp4", 1.0, {"/a.png"}, {(tmp / "o.mp4").string()},
                               settings_with({{"render_encoder", "videotoolbox"}}), new_temp(tmp, "w0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(counter));
  auto args = read_file(bin.string() + ".args");
  ASSERT_TRUE(args);
  EXPECT_NE(args->find("-c:v libx264"), std::string::npos);
  EXPECT_EQ(args->find("videotoolbox"), std::string::npos);

  std::vector<std::thread> renders;
  std::vector<Status> results(2);
  // Each thread writes only its own element, and the vector has its full size before they start,
  // so no lock is needed. The folders w1 and w2 are never created, so a run must also cope with a
  // work folder that isn't there.
  for (int i = 0; i < 2; ++i)
    renders.emplace_back([&, i] {
      results[i] = content::run_ffmpeg(app, 1, bin.string(), "/s.mp4", 1.0, {"/a.png"},
                                       {(tmp / fmt::format("o{}.mp4", i)).string()}, Json::object(),
                                       tmp / fmt::format("w{}", i + 1));
    });
  for (auto& t : renders) t.join();
  for (auto& res : results) EXPECT_TRUE(res) << res.error();
  auto count = read_file(counter);
  ASSERT_TRUE(count);
  // One line for two renders means that the second waited for, or reused, the first one's answer.
  EXPECT_EQ(*count, "x\n");

  // A program that doesn't list libx264 is refused before any render.
  fs::path bare = tmp / "bare-ffmpeg";
  // The .ran file would appear on any call other than the probe, so its absence shows that the
  // render never started.
  std::ofstream(bare) << "#!/bin/sh\nif [ \"$2\" = -encoders ]; then echo ' V..... mpeg4'; exit 0; fi\n: > \"$0.ran\"\n";
  fs::permissions(bare, fs::perms::owner_all);
  r = content::run_ffmpeg(app, 1, bare.string(), "/s.mp4", 1.0, {"/a.png"}, {(tmp / "b.mp4").string()},
                          Json::object(), new_temp(tmp, "w3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg failed: this ffmpeg has no libx264 encoder");
  EXPECT_FALSE(fs::exists(bare.string() + ".ran"));
}

// The runner's child dies with the program: a killed program leaves no ffmpeg behind.
TEST(RunFfmpeg, ChildDiesWithTheProgram) {
  TempDir tmp;
  fs::path pidfile = tmp / "pid";
  fs::path bin = tmp / "slow";
  // The process id is written to another name and then moved, so the reader never sees half a
  // number. exec keeps the process id, which makes the noted one that of the sleep itself.
  std::ofstream(bin) << "#!/bin/sh\necho $$ > " << q(pidfile) << ".tmp; mv " << q(pidfile) << ".tmp " << q(pidfile)
                     << "\nexec sleep 30\n";
  fs::permissions(bin, fs::perms::owner_all);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The forked copy plays the program that gets killed. It leaves through _exit so that it never
  // runs the rest of the tests or the exit handlers it shares with the parent.
  if (pid == 0) {
    auto r = process::run_streaming({bin.string()}, [](std::string_view) {});
    ::_exit(r ? 0 : 1);
  }
  std::string child;
  // Up to 500 waits of 10 ms give the script about five seconds to start.
  for (int i = 0; i < 500 && child.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto t = read_file(pidfile)) child = *t;
  }
  ASSERT_FALSE(child.empty());
  pid_t grandchild = std::stoi(child);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // A missing entry means that the process is gone. Otherwise the state letter is two characters
  // after the closing bracket of the name, as in "12 (sleep) S". The last bracket is searched for,
  // since a name can hold one itself. Z counts as gone too: that process has died and only waits
  // to be collected.
  auto gone = [&] {
    std::ifstream stat(fmt::format("/proc/{}/stat", grandchild));
    std::string s;
    if (!std::getline(stat, s)) return true;
    auto paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone());
  // The sleep would otherwise outlive a failed test by up to half a minute.
  if (!gone()) ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace keldrin
