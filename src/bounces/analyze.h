#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// Measuring one audio file: loudness, true peak, duration and a waveform for the player.
namespace keldrin::bounces {

inline constexpr std::size_t kWaveformPoints = 800;
// Frames behind one waveform value before the fold; what the fold keeps of a file grows with
// its length divided by this, never with its samples.
inline constexpr std::size_t kGroupFrames = 256;

struct Analysis {
  std::optional<double> lufs;       // integrated loudness, one decimal; none for silence
  std::optional<double> true_peak;  // dBTP over all channels, one decimal; none for silence
  std::vector<std::uint8_t> peaks;  // kWaveformPoints values, 0 silence to 255 full scale
  double duration = 0;              // decoded frames / sample rate, in seconds
};

// Decodes the file's first audio track once and measures it. Reads only the file: no database,
// no lock, no event, no shared state; any thread may call it, several at once.
Result<Analysis> analyze(const std::string& path);

// The waveform from the loudest absolute sample of each group of frames, in time order (at least
// one value): each point shows the loudest of its groups, a value of 1.0 or more is 255.
std::vector<std::uint8_t> fold_peaks(std::span<const float> groups);

// The waveform as stored: a JSON array without spaces.
std::string peaks_json(std::span<const std::uint8_t> peaks);

}  // namespace keldrin::bounces
