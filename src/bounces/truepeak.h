#pragma once
#include <cstddef>
#include <vector>

// The true peak of an audio stream: the loudest absolute value of its samples and of the signal
// between them, found by oversampling. The filter is the loudness library's own (49 taps, a
// windowed sinc, four times below 96 kHz, twice below 192 kHz, none above), so the figures agree
// with that library's; only the arithmetic is arranged for the vector unit.
namespace keldrin::bounces {

class TruePeak {
 public:
  TruePeak(int channels, int rate);

  // Interleaved frames, any number at a time; the filter runs on across calls.
  void add(const float* samples, std::size_t frames);

  // The linear peak of one channel (0 before any audio).
  double peak(int channel) const;
  int channels() const { return channels_; }

 private:
  void run(std::size_t channel, std::size_t frames);

  int channels_;
  std::size_t phases_ = 0;              // outputs per input frame beside the input itself
  std::size_t history_ = 0;             // input frames the filter reaches back
  std::vector<float> coeff_;            // by phase, then by frames back; eight copies of each
  std::vector<std::vector<float>> in_;  // per channel: the history, then the block
  std::vector<float> peak_;
};

}  // namespace keldrin::bounces
