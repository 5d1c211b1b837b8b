/*
 * Judges a path by its text alone, reducing it to a lower-case extension that must equal an entry
 * of a fixed list.
 */
#include "bounces/audio.h"

#include <array>
#include <string>

namespace keldrin::bounces {

// Trailing slashes go first, so "/a/Mix.WAV/" is judged as "Mix.WAV" and matches "wav".
bool is_audio(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A name whose only dot leads it (".wav") is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  // No entry of kAudio is longer than four characters.
  if (ext.size() > 4) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 7> kAudio = {"wav",  "mp3", "aif", "aiff",
                                                             "flac", "m4a", "aac"};
  for (auto a : kAudio)
    if (ext == a) return true;
  return false;
}

}  // namespace keldrin::bounces
