#pragma once
#include <string_view>

namespace keldrin::bounces {

// Whether a path names an exported audio file, by the extension of its last component alone
// (wav, mp3, aif, aiff, flac, m4a, aac in any ASCII case). No file is opened.
bool is_audio(std::string_view path);

}  // namespace keldrin::bounces
