/*
 * Turns local files into something the page or desktop can show: a video frame becomes a JPEG data
 * URL through one ffmpeg run, the configured font becomes Base64, and the renders folder is
 * opened. The functions share no state. Those that read a setting hold the library lock just for
 * that read, so the disk work that follows runs without it. A frame that can't be made is an error
 * text, while an unusable font is a null in a normal answer.
 */
#include "content/preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "content/captions.h"
#include "content/ffmpeg.h"
#include "content/rows.h"
#include "content/settings.h"
#include "core/base64.h"
#include "core/fileio.h"
#include "core/process.h"
#include "core/text.h"
#include "library/library.h"
#include "platform/opener.h"
#include <fmt/format.h>

namespace keldrin::content {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFrame = "Couldn't read a frame: ";
constexpr std::uintmax_t kMaxFont = 32u << 20;

// Compares the last four bytes in lower case, so "A.TTF" passes. The length test keeps the start
// given to `substr` from wrapping below zero.
bool font_name(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".ttf" || ext == ".otf";
}

// The font file's bytes, or none: not a font name, not a regular file, too large or unreadable.
std::optional<std::string> font_bytes(const std::string& path) {
  if (!font_name(path)) return std::nullopt;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFont) return std::nullopt;
  auto bytes = read_file(path);
  // The file can grow between the size query and the read, so the limit is applied again to the
  // bytes in hand.
  if (!bytes || bytes->size() > kMaxFont) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<std::string> content_frame(const std::string& path, std::optional<double> at) {
  auto ffmpeg = ffmpeg_bin("ffmpeg");
  if (!ffmpeg) return fail("ffmpeg is missing from the app. Reinstall Varnel OS.");
  // ffmpeg reads some texts as protocols or standard input, so only a file path reaches it.
  if (!is_input_path(path)) return fail(std::string(kNoFrame) + "only a full file path can be previewed.");
  const std::string time = fmt::format("{:.2f}", at.value_or(1.0));
  // With -ss before -i ffmpeg seeks in the input instead of decoding everything up to that time. A
  // height of -2 keeps the proportions and stays even: 1080x1920 becomes 540x960.
  auto ran = process::run({*ffmpeg, "-v", "error", "-ss", time, "-i", path, "-frames:v", "1", "-vf", "scale=540:-2",
                           "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "4", "-"});
  if (!ran) return fail(ran.error());
  // A time past the end can give exit code 0 and no image, so empty output counts as a failure
  // too.
  if (ran->exit_code == 0 && !ran->out.empty()) return "data:image/jpeg;base64," + base64::encode(ran->out);
  return fail(std::string(kNoFrame) + text::trim(valid_utf8(ran->err)));
}

OJson content_font(Library& lib) {
  std::string path;
  {
    auto conn = lib.conn.lock();
    path = s_str(settings(*conn), "hook_font");
  }
  OJson out = OJson::object();
  auto bytes = path.empty() ? std::nullopt : font_bytes(path);
  out["data"] = bytes ? OJson(base64::encode(*bytes)) : OJson(nullptr);
  out["path"] = path;
  return out;
}

Status content_open_renders(Library& lib) {
  std::string dir;
  {
    auto conn = lib.conn.lock();
    dir = s_str(settings(*conn), "render_dir");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(es(ec));
  return opener::open(dir);
}

}  // namespace keldrin::content
