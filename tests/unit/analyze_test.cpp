// The measurement of one audio file, on files that ffmpeg makes at test time (the loudness
// cases follow the EBU's published meter tests) and on small WAV files written here, each
// result also held against ffmpeg's own meter and ffprobe.
#include "bounces/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/process.h"
#include "test_util.h"
#include "wav_fixture.h"

using keldrin::bounces::analyze;
using keldrin::bounces::fold_peaks;
using keldrin::bounces::peaks_json;
namespace fs = std::filesystem;

namespace {

// Runs ffmpeg quietly; the test stops when it fails, so a broken recipe shows its message.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = keldrin::process::run(argv);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// A stereo 48 kHz test signal from an ffmpeg expression, `seconds` long, in the codec given.
void make(const fs::path& out, const std::string& expr, double seconds, std::vector<std::string> codec) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", fmt::format("aevalsrc='{}':s=48000:c=stereo:d={}", expr, seconds)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  ffmpeg(args);
}

struct Reference {
  std::optional<double> lufs;  // ffmpeg's integrated loudness
  double duration = 0;         // ffprobe's
};

Reference reference(const fs::path& f) {
  Reference ref;
  auto meter = keldrin::process::run(
      {"ffmpeg", "-nostdin", "-nostats", "-i", f.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
  EXPECT_TRUE(meter && meter->exit_code == 0);
  std::smatch m;
  static const std::regex integrated(R"(Integrated loudness:\s+I:\s+(-?[0-9.]+) LUFS)");
  if (meter && std::regex_search(meter->err, m, integrated)) ref.lufs = std::stod(m[1]);
  auto probe = keldrin::process::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.string()});
  EXPECT_TRUE(probe && probe->exit_code == 0);
  if (probe) ref.duration = std::strtod(probe->out.c_str(), nullptr);
  return ref;
}

std::vector<std::uint8_t> all(std::uint8_t v) { return std::vector<std::uint8_t>(800, v); }

constexpr const char* kSine1k = "0.0707946*sin(2*PI*1000*t)";  // -23 dBFS peak per channel

}  // namespace

// Loudness and true peak against the values the standard's meter tests require, and every case
// against ffmpeg's meter (0.1 LU) and ffprobe's duration (1 ms for PCM, 60 ms for lossy codecs).
TEST(Analyze, LoudnessAndTruePeakConformance) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string expr;
    double seconds;
    std::vector<std::string> codec;
    std::optional<double> lufs;        // exact, after rounding to one decimal
    std::optional<double> true_peak;   // nominal; the standard allows +0.2 / -0.4 dB
    double duration_tolerance;
  } cases[] = {
      {"sine.wav", kSine1k, 20, {"-c:a", "pcm_s24le"}, -23.0, {}, 0.001},
      {"sine.flac", kSine1k, 20, {"-c:a", "flac"}, -23.0, {}, 0.001},
      {"sine.aiff", kSine1k, 20, {"-c:a", "pcm_s16be"}, -23.0, {}, 0.001},
      {"sine.mp3", kSine1k, 20, {"-c:a", "libmp3lame", "-b:a", "320k"}, -23.0, {}, 0.060},
      {"sine.m4a", kSine1k, 20, {"-c:a", "aac", "-b:a", "192k"}, -23.0, {}, 0.060},
      // Quiet passages below the relative gate do not pull the figure down.
      {"gated.wav", "if(lt(t,10)+gte(t,70),0.0158489,0.0707946)*sin(2*PI*1000*t)", 80,
       {"-c:a", "pcm_s24le"}, -23.0, {}, 0.001},
      // Every sample falls at 45 degrees, 3 dB under the wave's crest: only oversampling sees it.
      {"intersample.wav", "0.5*sin(2*PI*12000*t+PI/4)", 2, {"-c:a", "pcm_s24le"}, {}, -6.0, 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    make(dir / c.file, c.expr, c.seconds, c.codec);
    auto a = analyze((dir / c.file).string());
    ASSERT_TRUE(a.has_value()) << a.error();
    if (c.lufs) {
      ASSERT_TRUE(a->lufs.has_value());
      EXPECT_DOUBLE_EQ(*a->lufs, *c.lufs);
    }
    if (c.true_peak) {
      ASSERT_TRUE(a->true_peak.has_value());
      EXPECT_LE(*a->true_peak, *c.true_peak + 0.2);
      EXPECT_GE(*a->true_peak, *c.true_peak - 0.4);
    }
    auto ref = reference(dir / c.file);
    ASSERT_TRUE(ref.lufs && a->lufs);
    EXPECT_NEAR(*a->lufs, *ref.lufs, 0.1 + 1e-9);
    EXPECT_NEAR(a->duration, ref.duration, c.duration_tolerance);
    EXPECT_NEAR(a->duration, c.seconds, c.duration_tolerance);
  }
}

// The waveform and the peak values at the edges of the scale: silence, samples beyond full
// scale, a file shorter than one point per group, and a loud half after a silent one.
TEST(Analyze, WaveformAndPeaksAtTheEdges) {
  TempDir dir;
  make(dir / "silence.wav", "0", 3, {"-c:a", "pcm_s16le"});
  make(dir / "over.wav", "1.2*sin(2*PI*1000*t)", 1, {"-c:a", "pcm_f32le"});
  write_wav(dir / "short.wav", std::vector<std::int16_t>(100, 16384));  // 0.5 exactly
  std::vector<std::int16_t> halves(96000, 0);
  std::fill(halves.begin() + 48000, halves.end(), std::int16_t{-16384});
  write_wav(dir / "halves.wav", halves);

  auto silence = analyze((dir / "silence.wav").string());
  ASSERT_TRUE(silence.has_value()) << silence.error();
  EXPECT_FALSE(silence->lufs.has_value());
  EXPECT_FALSE(silence->true_peak.has_value());
  EXPECT_EQ(silence->peaks, all(0));
  EXPECT_NEAR(silence->duration, reference(dir / "silence.wav").duration, 0.001);
  EXPECT_NEAR(silence->duration, 3.0, 1e-9);

  auto over = analyze((dir / "over.wav").string());
  ASSERT_TRUE(over.has_value()) << over.error();
  ASSERT_TRUE(over->true_peak.has_value());
  EXPECT_GT(*over->true_peak, 0.0);
  EXPECT_NEAR(*over->true_peak, 20 * std::log10(1.2), 0.2);
  EXPECT_EQ(over->peaks, all(255));

  // One group of 100 frames at half scale fills every point; 127.5 rounds up.
  auto short_file = analyze((dir / "short.wav").string());
  ASSERT_TRUE(short_file.has_value()) << short_file.error();
  EXPECT_EQ(short_file->peaks, all(128));
  EXPECT_DOUBLE_EQ(short_file->duration, 100.0 / 48000);
  EXPECT_FALSE(short_file->lufs.has_value());  // shorter than one gating block
  ASSERT_TRUE(short_file->true_peak.has_value());

  // 375 groups over 800 points: group 187 straddles the change at frame 48,000 and shows the
  // loud half from point 399 on.
  auto h = analyze((dir / "halves.wav").string());
  ASSERT_TRUE(h.has_value()) << h.error();
  std::vector<std::uint8_t> want(800, 128);
  std::fill(want.begin(), want.begin() + 399, 0);
  EXPECT_EQ(h->peaks, want);
  EXPECT_DOUBLE_EQ(h->duration, 2.0);
}

TEST(Analyze, FoldKeepsTheLoudestGroupOfEachPoint) {
  std::vector<float> ramp(1600);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 2 ? 1.0 : 0.0);
  EXPECT_EQ(fold_peaks(ramp), all(255)) << "two groups a point, the louder wins";

  std::vector<float> tail(801, 0.0f);
  tail.back() = 1.0f;
  auto folded = fold_peaks(tail);
  EXPECT_EQ(folded.back(), 255) << "the last group belongs to the last point";
  EXPECT_EQ(std::count(folded.begin(), folded.end(), 255), 1);

  struct Case {
    float value;
    std::uint8_t byte;
  } cases[] = {{0.0f, 0}, {0.001f, 0}, {0.002f, 1}, {0.5f, 128}, {0.25f, 64}, {1.0f, 255}, {7.5f, 255}};
  for (const auto& c : cases) EXPECT_EQ(fold_peaks(std::vector<float>{c.value}), all(c.byte)) << c.value;

  EXPECT_EQ(peaks_json(std::vector<std::uint8_t>{0, 17, 255}), "[0,17,255]");
}

// Files that are not what their name says, carry a damaged stretch, or put a picture first.
TEST(Analyze, ReadsWhatTheContentIs) {
  TempDir dir;
  make(dir / "ref.flac", kSine1k, 6, {"-c:a", "flac"});
  auto ref = analyze((dir / "ref.flac").string());
  ASSERT_TRUE(ref.has_value()) << ref.error();

  fs::copy_file(dir / "ref.flac", dir / "named.mp3");
  fs::copy_file(dir / "ref.flac", dir / "no extension");

  // Garbage over a stretch in the middle: the damaged frames are dropped, the rest is measured.
  fs::copy_file(dir / "ref.flac", dir / "damaged.flac");
  {
    auto size = fs::file_size(dir / "damaged.flac");
    std::fstream f(dir / "damaged.flac", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string junk(4000, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) & 0xFF);
    f << junk;
  }

  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16:d=1", "-f", "lavfi", "-i",
          fmt::format("aevalsrc='{}':s=48000:c=stereo:d=6", kSine1k), "-map", "0:v", "-map", "1:a",
          "-c:v", "ffv1", "-c:a", "flac", (dir / "picture-first.mkv").string()});

  for (const char* name : {"named.mp3", "no extension", "picture-first.mkv"}) {
    SCOPED_TRACE(name);
    auto a = analyze((dir / name).string());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->lufs, ref->lufs);
    EXPECT_EQ(a->peaks, ref->peaks);
    EXPECT_NEAR(a->duration, ref->duration, 0.001);
  }
  auto damaged = analyze((dir / "damaged.flac").string());
  ASSERT_TRUE(damaged.has_value()) << damaged.error();
  EXPECT_LT(damaged->duration, ref->duration);
  EXPECT_GT(damaged->duration, ref->duration - 0.5);
  ASSERT_TRUE(damaged->lufs.has_value());
  EXPECT_NEAR(*damaged->lufs, *ref->lufs, 0.2);
}

TEST(Analyze, FailuresSayWhy) {
  TempDir dir;
  std::ofstream(dir / "empty.wav").flush();
  write_wav(dir / "header-only.wav", {});
  std::ofstream(dir / "notes.wav") << "these are words, not sound\n";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16:d=1", "-c:v", "ffv1", (dir / "video.mkv").string()});

  struct Case {
    const char* file;
    std::string error;  // a trailing "(" checks only the fixed start of the text
  } cases[] = {
      {"missing.wav", "No such file or directory (os error 2)"},
      {"empty.wav", "can't read this file ("},
      {"notes.wav", "can't read this file ("},
      {"header-only.wav", "no audio in the file"},
      {"video.mkv", "no audio track"},
  };
  for (const auto& c : cases) {
    auto a = analyze((dir / c.file).string());
    ASSERT_FALSE(a.has_value()) << c.file;
    if (c.error.ends_with('('))
      EXPECT_TRUE(a.error().starts_with(c.error) && a.error().ends_with(")") && a.error().size() > c.error.size() + 1)
          << c.file << ": " << a.error();
    else
      EXPECT_EQ(a.error(), c.error) << c.file;
  }
}
