#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

// Header readers for the release checks: what an audio container declares and how large an image
// is, from the first bytes of the file. Nothing is decoded; any thread may call them.
namespace keldrin::release {

struct AudioHeader {
  std::uint32_t sample_rate = 0;
  // Declared for integer samples only (WAV code 1 or extensible, integer AIFF, FLAC).
  std::optional<std::uint32_t> bits;
};

// WAV (RIFF), AIFF/AIFF-C and FLAC (an ID3 tag in front allowed). None when the file cannot be
// read, the container is not one of these, or it declares no sample rate.
std::optional<AudioHeader> audio_header(const std::filesystem::path& path);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// JPEG, PNG and WebP (lossy, lossless and extended). None when unreadable or of another kind.
std::optional<ImageSize> image_size(const std::filesystem::path& path);

}  // namespace keldrin::release
