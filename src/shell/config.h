#pragma once
#include <string_view>

// The compiled-in description of the application; nothing of it changes at run time.
namespace keldrin::config {

inline constexpr std::string_view product_name = "Varnel OS";
inline constexpr std::string_view version = KELDRIN_VERSION;
inline constexpr std::string_view description =
    "Varnel OS — the hub for an artist: songs, sessions, bounces, releases and the game layer";
inline constexpr std::string_view package_name = "varnel-os";
inline constexpr std::string_view bundle_id = "com.varnel.keldrin";

inline constexpr std::string_view main_title = "Varnel OS";
inline constexpr int main_width = 1200;
inline constexpr int main_height = 780;
inline constexpr int main_min_width = 220;
inline constexpr int main_min_height = 170;

}  // namespace keldrin::config
