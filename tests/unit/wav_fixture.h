/*
 * Builds a stereo PCM WAV in memory and writes it out, for tests that need audio with known
 * samples.
 */
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A 16-bit stereo WAV whose both channels carry `samples` (full scale 32768).
inline void write_wav(const std::filesystem::path& p, const std::vector<std::int16_t>& samples,
                      std::uint32_t rate = 48000) {
  // Appends the low bytes of v, lowest first: 48000 in four bytes becomes 80 BB 00 00.
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string data;
  for (auto v : samples) {
    le(data, static_cast<std::uint16_t>(v), 2);
    le(data, static_cast<std::uint16_t>(v), 2);
  }
  std::string h = "RIFF";
  // The size leaves out the first 8 bytes: 4 + 24 + 8 = 36 header bytes remain.
  le(h, static_cast<std::uint32_t>(36 + data.size()), 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, 1, 2);  // PCM
  le(h, 2, 2);  // channels
  le(h, rate, 4);
  le(h, rate * 4, 4);
  le(h, 4, 2);
  le(h, 16, 2);
  h += "data";
  le(h, static_cast<std::uint32_t>(data.size()), 4);
  std::ofstream(p, std::ios::binary) << h << data;
}
