#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace keldrin::als {

// An arrangement marker.
struct Locator {
  double time = 0.0;  // beats
  std::string name;

  bool operator==(const Locator&) const = default;
};

// The summary of one Live set; stored as JSON with its keys in this field order.
struct AlsInfo {
  std::optional<std::string> live_version;
  std::optional<double> bpm;
  std::uint32_t audio_tracks = 0;
  std::uint32_t midi_tracks = 0;
  std::uint32_t return_tracks = 0;
  std::uint32_t group_tracks = 0;
  std::optional<double> length_beats;
  std::vector<Locator> locators;     // by time
  std::vector<std::string> plugins;  // each once, in byte order
  std::optional<std::string> key;    // e.g. "D# Minor"

  bool operator==(const AlsInfo&) const = default;
};

// Reads a gzip-compressed set as a stream in bounded memory. Fails with the system's text when the
// file cannot be opened, with "not a regular file" for anything else at the path (a FIFO is
// never waited on), with "xml: ..." for anything wrong below that (not gzip, broken deflate data,
// malformed or mismatched XML), and with "set: ..." when the summary would outgrow its bounds
// (thousands of locators or plug-ins); names longer than 512 bytes are cut.
Result<AlsInfo> parse(const std::filesystem::path& path);

// Compact JSON, keys in field order; absent values and non-finite floats are null.
std::string to_json(const AlsInfo& info);
void write_json(std::string& out, const AlsInfo& info);
// Reads `to_json`'s form back; counts, lists and each locator's fields are required.
Result<AlsInfo> from_json(std::string_view text);

// The readers of numeric attribute values. Decimal: optional sign, digits with an optional point
// and fraction and an optional exponent, or inf/infinity/nan in any case. Integer: optional sign
// and digits within 32 bits. Neither trims white space.
std::optional<double> read_decimal(std::string_view text);
std::optional<std::int32_t> read_int(std::string_view text);

}  // namespace keldrin::als
