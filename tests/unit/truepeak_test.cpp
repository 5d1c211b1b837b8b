// The vector true peak against the loudness library's own, on audio that ffmpeg makes and
// decodes at test time: both are fed the same decoded samples, in the same uneven pieces.
#include "bounces/truepeak.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "core/process.h"
#include "test_util.h"

using keldrin::bounces::TruePeak;
namespace fs = std::filesystem;

namespace {

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = keldrin::process::run(argv);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// The file's audio as the decoder gives it: interleaved 32-bit floats.
std::vector<float> decode(const fs::path& file, const fs::path& raw) {
  ffmpeg({"-i", file.string(), "-f", "f32le", "-c:a", "pcm_f32le", raw.string()});
  auto bytes = keldrin::read_file(raw);
  EXPECT_TRUE(bytes.has_value());
  std::vector<float> out(bytes ? bytes->size() / sizeof(float) : 0);
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(float));
  return out;
}

double db(double linear) { return 20.0 * std::log10(linear); }

}  // namespace

// Sine bursts whose crests fall between samples, noise, clipping and silence, at every rate
// class of the filter (four times, twice, none) and in lossy codecs whose decoders overshoot.
TEST(TruePeak, MatchesTheLibraryWithinAHundredthOfADecibel) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string source;  // an ffmpeg lavfi source
    int rate, channels;
    std::vector<std::string> codec;
  } cases[] = {
      {"bursts.wav", "aevalsrc='0.5*sin(2*PI*11025*t+PI/4)*lt(mod(t,0.25),0.05)|0.7*sin(2*PI*997*t)':d=3",
       44100, 2, {"-c:a", "pcm_s24le"}},
      {"quarter.wav", "aevalsrc='0.9*sin(2*PI*12000*t+PI/4)':d=1", 48000, 1, {"-c:a", "pcm_f32le"}},
      {"clipped.wav", "aevalsrc='1.4*sin(2*PI*5000*t+1)|0.99*sgn(sin(2*PI*3000*t))':d=1", 48000, 2,
       {"-c:a", "pcm_f32le"}},
      {"noise.flac", "anoisesrc=c=white:a=0.6:d=2:seed=7", 96000, 1, {"-c:a", "flac"}},
      {"hires.wav", "aevalsrc='0.8*sin(2*PI*40000*t+PI/3)|0.5*sin(2*PI*1000*t)':d=1", 176400, 2,
       {"-c:a", "pcm_s24le"}},
      {"top.wav", "aevalsrc='0.6*sin(2*PI*70000*t+0.3)':d=1", 192000, 1, {"-c:a", "pcm_s24le"}},
      {"six.wav", "aevalsrc='0.3*sin(2*PI*9000*t)|0.4*sin(2*PI*10000*t+1)|0.5*sin(2*PI*15000*t+2)|"
                  "0.6*sin(2*PI*50*t)|0.7*sin(2*PI*7000*t+PI/4)|0.8*sin(2*PI*21000*t+1)':d=1",
       44100, 6, {"-c:a", "pcm_s24le"}},
      {"square.mp3", "aevalsrc='0.95*sgn(sin(2*PI*440*t))|0.95*sgn(sin(2*PI*441*t))':d=3", 44100, 2,
       {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"square.m4a", "aevalsrc='0.95*sgn(sin(2*PI*440*t))|0.95*sgn(sin(2*PI*660*t))':d=3", 48000, 2,
       {"-c:a", "aac", "-b:a", "128k"}},
      {"silence.wav", "anullsrc=cl=mono:d=1", 48000, 1, {"-c:a", "pcm_s16le"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path file = dir / c.file;
    std::vector<std::string> args = {"-f", "lavfi", "-i", c.source, "-ar", std::to_string(c.rate), "-ac",
                                     std::to_string(c.channels)};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(file.string());
    ffmpeg(args);
    std::vector<float> samples = decode(file, dir / (std::string(c.file) + ".f32"));
    const auto ch = static_cast<std::size_t>(c.channels);
    const std::size_t frames = samples.size() / ch;
    ASSERT_GT(frames, 1000u);

    ebur128_state* lib = ebur128_init(ch, static_cast<unsigned long>(c.rate), EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(lib, nullptr);
    TruePeak ours(c.channels, c.rate);
    // Pieces of 1, 4, 13, ... frames: every offset against the eight-frame lanes and the block.
    for (std::size_t at = 0, n = 1; at < frames; at += n, n = n > 5000 ? 1 : n * 3 + 1) {
      n = std::min(n, frames - at);
      ASSERT_EQ(ebur128_add_frames_float(lib, samples.data() + at * ch, n), EBUR128_SUCCESS);
      ours.add(samples.data() + at * ch, n);
    }
    for (int k = 0; k < c.channels; ++k) {
      double want = 0;
      ASSERT_EQ(ebur128_true_peak(lib, static_cast<unsigned>(k), &want), EBUR128_SUCCESS);
      if (want == 0) {
        EXPECT_EQ(ours.peak(k), 0.0) << "channel " << k;
      } else {
        ASSERT_GT(ours.peak(k), 0.0) << "channel " << k;
        EXPECT_NEAR(db(ours.peak(k)), db(want), 0.01) << "channel " << k;
      }
    }
    ebur128_destroy(&lib);
  }
}
