#include "bounces/truepeak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace keldrin::bounces {
namespace {

constexpr int kTaps = 49;
constexpr std::size_t kBlock = 4096;  // frames de-interleaved at a time
constexpr int kLanes = 8;

using Vec = float __attribute__((vector_size(kLanes * sizeof(float))));
// A vector read from any float's address (a function returning one would change the calling
// convention between the two builds of the kernel).
#define LOAD(v, p) std::memcpy(&(v), (p), sizeof(Vec))

// The loudest |y| of `Phases` outputs per input frame, each phase `Taps` coefficients long:
// y[p][n] = sum over t of c[p][t] * x[n - t], with x[-Taps+1 .. -1] the history. Eight frames
// at a time; every phase shares the eight loads of each tap.
template <int Phases, int Taps>
[[gnu::always_inline]] inline float peak_of(const float* x, std::size_t frames, const float* c, float peak) {
  Vec best{};
  std::size_t n = 0;
  for (; n + kLanes <= frames; n += kLanes) {
    Vec acc[Phases] = {};
#pragma GCC unroll 32
    for (int t = 0; t < Taps; ++t) {
      Vec v;
      LOAD(v, x + n - t);
#pragma GCC unroll 4
      for (int p = 0; p < Phases; ++p) {
        Vec k;
        LOAD(k, c + (p * Taps + t) * kLanes);
        acc[p] += k * v;
      }
    }
#pragma GCC unroll 4
    for (int p = 0; p < Phases; ++p) {
      Vec a = acc[p] < 0 ? -acc[p] : acc[p];
      best = a > best ? a : best;
    }
  }
  for (int i = 0; i < kLanes; ++i) peak = best[i] > peak ? best[i] : peak;
  for (; n < frames; ++n)
    for (int p = 0; p < Phases; ++p) {
      float acc = 0;
      for (int t = 0; t < Taps; ++t) acc += c[(p * Taps + t) * kLanes] * x[n - t];
      acc = std::fabs(acc);
      peak = acc > peak ? acc : peak;
    }
  return peak;
}

#undef LOAD

// Built twice, once for processors with eight-lane fused multiply-add; the loader picks one.
[[gnu::target_clones("arch=x86-64-v3", "default")]] float peak_4x(const float* x, std::size_t frames,
                                                                  const float* c, float peak) {
  return peak_of<3, 12>(x, frames, c, peak);
}
[[gnu::target_clones("arch=x86-64-v3", "default")]] float peak_2x(const float* x, std::size_t frames,
                                                                  const float* c, float peak) {
  return peak_of<1, 24>(x, frames, c, peak);
}

}  // namespace

TruePeak::TruePeak(int channels, int rate) : channels_(channels), peak_(static_cast<std::size_t>(channels), 0.0f) {
  // At 192 kHz and above the samples stand close enough together to be the peak themselves.
  const int factor = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
  struct Tap {
    int phase, back;
    float c;
  };
  std::vector<Tap> taps;
  std::vector<int> per_phase(static_cast<std::size_t>(factor), 0);
  for (int j = 0; factor > 1 && j < kTaps; ++j) {
    // A windowed sinc, computed as the library computes it, coefficients near zero left out.
    double m = j - (kTaps - 1) / 2.0;
    double c = 1.0;
    if (std::fabs(m) > 1e-6) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
    c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
    if (std::fabs(c) <= 1e-6) continue;
    taps.push_back({j % factor, j / factor, static_cast<float>(c)});
    ++per_phase[static_cast<std::size_t>(j % factor)];
  }
  // A phase of one tap is a copy of the input, whose peak the samples already give.
  std::vector<int> slot(static_cast<std::size_t>(factor), -1);
  for (int p = 0; p < factor; ++p)
    if (per_phase[static_cast<std::size_t>(p)] > 1) slot[static_cast<std::size_t>(p)] = static_cast<int>(phases_++);
  for (const auto& t : taps)
    if (slot[static_cast<std::size_t>(t.phase)] >= 0) history_ = std::max(history_, static_cast<std::size_t>(t.back));
  const std::size_t width = history_ + 1;
  coeff_.assign(phases_ * width * kLanes, 0.0f);
  for (const auto& t : taps) {
    int s = slot[static_cast<std::size_t>(t.phase)];
    if (s < 0) continue;
    float* dst = coeff_.data() + (static_cast<std::size_t>(s) * width + static_cast<std::size_t>(t.back)) * kLanes;
    std::fill(dst, dst + kLanes, t.c);
  }
  in_.assign(static_cast<std::size_t>(channels), std::vector<float>(history_ + kBlock, 0.0f));
}

void TruePeak::add(const float* samples, std::size_t frames) {
  const auto ch = static_cast<std::size_t>(channels_);
  while (frames > 0) {
    const std::size_t n = std::min(frames, kBlock);
    for (std::size_t c = 0; c < ch; ++c) {
      float* dst = in_[c].data() + history_;
      const float* src = samples + c;
      float m = peak_[c];
      for (std::size_t i = 0; i < n; ++i) {
        float v = src[i * ch];
        dst[i] = v;
        float a = std::fabs(v);
        m = a > m ? a : m;
      }
      peak_[c] = m;
      run(c, n);
    }
    samples += n * ch;
    frames -= n;
  }
}

void TruePeak::run(std::size_t channel, std::size_t frames) {
  auto& buf = in_[channel];
  const float* x = buf.data() + history_;
  float& peak = peak_[channel];
  if (phases_ == 3 && history_ == 11)
    peak = peak_4x(x, frames, coeff_.data(), peak);
  else if (phases_ == 1 && history_ == 23)
    peak = peak_2x(x, frames, coeff_.data(), peak);
  // The last frames are the next block's history.
  if (history_ > 0) std::memmove(buf.data(), buf.data() + frames, history_ * sizeof(float));
}

double TruePeak::peak(int channel) const { return peak_[static_cast<std::size_t>(channel)]; }

}  // namespace keldrin::bounces
