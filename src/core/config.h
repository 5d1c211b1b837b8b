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

// The update feed: the manifest's address and the key every update archive must be signed with
// (the Base64 text of a minisign public-key file).
inline constexpr std::string_view update_endpoint = "https://dl.varnel.com/latest.json";
inline constexpr std::string_view update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUYyQUQ5QzE4ODkyMjQ2OQpSV1JwSkpLSXdka3FyOWEvVmpFYmJX"
    "VDJuL2NsVFVTK3pkUFlicVFKdThuTFd6U1Z2MFdpb0FqYQo=";
// The platform name under which the feed lists this build's archive.
inline constexpr std::string_view update_target = "linux-x86_64";

// The community backend: its origin (no trailing "/") and the publishable key sent with every
// request. The key names the project and grants nothing beyond the backend's row rules, so it is
// no secret.
inline constexpr std::string_view community_base_url = "https://qzkvrnelhubtmxwdpacs.supabase.co";
inline constexpr std::string_view community_key = "sb_publishable_Vr7nQe2Lk9Xw4Tz_Hb6Md3Pf8Ja5Gc1";

}  // namespace keldrin::config
