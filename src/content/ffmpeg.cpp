/*
 * Renders several versions of one source video in a single ffmpeg process, each with its own image
 * laid over the frame. run_ffmpeg checks the input paths, turns the settings into a RenderFormat,
 * builds the arguments and the filter graph from it, then reads ffmpeg's progress lines to report
 * how far the render is. The graph and the arguments agree only through the order of the inputs
 * and the labels [o1], [o2] and so on, so filter_graph and ffmpeg_args must change together. The
 * last answer of has_x264 is the one piece of state kept between calls, under a mutex.
 */
#include "content/ffmpeg.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "content/captions.h"
#include "content/settings.h"
#include "core/process.h"
#include "core/text.h"
#include <fmt/format.h>

namespace keldrin::content {
namespace fs = std::filesystem;

ProgramPlaces program_places() {
  ProgramPlaces p;
  p.fixed = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) p.path_env = std::string(path);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) p.exe_dir = exe.parent_path();
  return p;
}

// A copy in a fixed folder wins over one that PATH names. A PATH that is not valid UTF-8 is passed
// over as a whole, not folder by folder. A link to a regular file counts, and a folder that can't
// be read only moves the search on.
std::optional<std::string> find_program(std::string_view name, const ProgramPlaces& places) {
  std::vector<fs::path> dirs = places.fixed;
  if (places.path_env && valid_utf8(*places.path_env) == *places.path_env) {
    std::string_view rest = *places.path_env;
    for (;;) {
      auto colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (places.exe_dir) dirs.push_back(*places.exe_dir);
  for (const auto& d : dirs) {
    fs::path candidate = d / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> ffmpeg_bin(std::string_view name) { return find_program(name, program_places()); }

bool has_x264(const std::string& ffmpeg) {
  static std::mutex mu;
  static std::optional<std::pair<std::string, bool>> SEEN;
  std::lock_guard lock(mu);
  if (SEEN && SEEN->first == ffmpeg) return SEEN->second;
  // A probe that could not run is remembered as false, the same as a list without libx264, until
  // another path is asked about.
  auto out = process::run({ffmpeg, "-hide_banner", "-encoders"});
  bool listed = out && valid_utf8(out->out).find("libx264") != std::string::npos;
  SEEN = std::pair{ffmpeg, listed};
  return listed;
}

namespace {

// A whole number stored as text (trimmed, an optional "+") or as a non-negative JSON integer.
std::optional<std::uint32_t> setting_number(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    // The sign is tested before the unsigned read, since -1 read as a uint64 would become a huge
    // number.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (!it->is_string()) return std::nullopt;
  const std::string trimmed = text::trim(it->get_ref<const std::string&>());
  std::string_view t = trimmed;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // The largest uint32, 4294967295, has ten digits, so the cap loses no valid plain number and
  // keeps the sum below far from overflowing 64 bits. "+60" gives 60, while "+" alone, "-5" and
  // "59.94" give none.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

RenderFormat render_format(const Json& settings) {
  RenderFormat f;
  auto w = setting_number(settings, "render_width");
  // A width outside these four becomes 1440. Each of the four divides by 9, so the height is
  // exact: 1080 gives 1920.
  f.width = (w && (*w == 720 || *w == 1080 || *w == 1440 || *w == 2160)) ? static_cast<int>(*w) : 1440;
  f.height = f.width * 16 / 9;
  bool source = false;
  if (settings.is_object())
    if (auto it = settings.find("render_fps"); it != settings.end() && it->is_string())
      source = it->get_ref<const std::string&>() == "source";
  // The word "source" must match exactly and leaves fps unset, so the graph gets no fps filter. A
  // rate that is missing or outside 24 to 120 becomes 60.
  if (!source) {
    auto r = setting_number(settings, "render_fps");
    f.fps = (r && *r >= 24 && *r <= 120) ? static_cast<int>(*r) : 60;
  }
  f.encoder = s_str(settings, "render_encoder") == "videotoolbox" ? Encoder::videotoolbox : Encoder::x264;
  // 16 Mbit/s for 1080x1920, in proportion to the pixels, and half as much again from 31 fps.
  // 1440x2560 at 60 fps gives 28.4, then 42.7, so "43M"; at the source's own rate the increase is
  // left out and it is "28M".
  double mbit = static_cast<double>(f.width) * f.height * 16 / 2'073'600;
  if (f.fps && *f.fps >= 31) mbit *= 1.5;
  mbit = std::clamp(std::round(mbit), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  f.bitrate = fmt::format("{}M", static_cast<std::uint32_t>(mbit));
  return f;
}

// Input 0 is the source, so image i is input i only while ffmpeg_args lists the source first and
// the images after it in order.
std::string filter_graph(const RenderFormat& f, std::size_t n) {
  // The picture is fitted inside the frame with its proportions kept, then centred: a 1920x1080
  // source in a 1080x1920 frame becomes about 1080x608 with bars above and below.
  std::string g = fmt::format(
      "[0:v]scale={0}:{1}:force_original_aspect_ratio=decrease:flags=lanczos,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2,setsar=1",
      f.width, f.height);
  if (f.fps) g += fmt::format(",fps={}", *f.fps);
  // The copies are blended and encoded in the encoders' 4:2:0; an overlay left to choose would
  // take RGBA for the image and convert every frame of every copy to it and back.
  g += ",format=yuv420p";
  // A filter label can be consumed once, so each overlay needs its own copy from split. A single
  // image takes the chain's output directly as [v1].
  if (n >= 2) {
    g += fmt::format(",split={}", n);
    for (std::size_t i = 1; i <= n; ++i) g += fmt::format("[v{}]", i);
  } else {
    g += "[v1]";
  }
  for (std::size_t i = 1; i <= n; ++i)
    g += fmt::format(";[{0}:v]scale={1}:{2}[h{0}];[v{0}][h{0}]overlay=0:0:format=yuv420[o{0}]", i, f.width, f.height);
  return g;
}

std::vector<std::string> ffmpeg_args(const RenderFormat& f, const std::string& source,
                                     const std::vector<std::string>& images,
                                     const std::vector<std::string>& outputs) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", source};
  for (const auto& img : images) a.insert(a.end(), {"-i", img});
  a.insert(a.end(), {"-filter_complex", filter_graph(f, images.size())});
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // ffmpeg applies options to the next output named, so each output repeats the full set and its
    // path comes last. The "?" lets a source without sound render. There must be no more outputs
    // than images, or the label names something the graph lacks.
    a.insert(a.end(), {"-map", fmt::format("[o{}]", i + 1), "-map", "0:a?"});
    if (f.encoder == Encoder::videotoolbox)
      a.insert(a.end(), {"-c:v", "h264_videotoolbox", "-b:v", f.bitrate, "-profile:v", "high"});
    else
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-profile:v", "high"});
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart", outputs[i]});
  }
  return a;
}

std::string ffmpeg_failure(std::string_view err) {
  // Trimmed first, or the newline that ends the output would make the last line empty. Output that
  // is not valid UTF-8 is dropped whole, which leaves just the prefix.
  std::string text = valid_utf8(err) == err ? std::string(text::trim(err)) : std::string();
  std::string_view last = text;
  if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  std::string line(last);
  std::erase(line, '\r');
  return "ffmpeg failed: " + truncate_chars(line, 300);
}

bool is_input_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

void progress(host::App& app, std::int64_t video_id, std::string_view msg) {
  try {
    app.emit("content-progress", Json{{"msg", std::string(msg)}, {"video_id", video_id}});
  } catch (...) {
    // A window that can't take the event misses one status line; the render goes on.
  }
}

Status run_ffmpeg(host::App& app, std::int64_t video_id, const std::string& ffmpeg, const std::string& source,
                  std::optional<double> length, const std::vector<std::string>& images,
                  const std::vector<std::string>& outputs, const Json& settings, const fs::path& temp) {
  if (!is_input_path(source)) return fail(fmt::format("ffmpeg only takes a full file path, not \"{}\".", source));
  for (const auto& img : images)
    if (!is_input_path(img)) return fail(fmt::format("ffmpeg only takes a full file path, not \"{}\".", img));
  RenderFormat f = render_format(settings);
  // No hardware encoder on this system: a stored "videotoolbox" renders with libx264 unprobed.
  if (f.encoder == Encoder::videotoolbox) {
    f.encoder = Encoder::x264;
  } else if (!has_x264(ffmpeg)) {
    return fail("ffmpeg failed: this ffmpeg has no libx264 encoder");
  }
  std::vector<std::string> argv = ffmpeg_args(f, source, images, outputs);
  argv.insert(argv.begin(), ffmpeg);

  // In microseconds, the unit of out_time_us. An unknown length gives 0, and the callback then
  // reports nothing.
  const double total = length ? *length * 1'000'000.0 : 0.0;
  const std::size_t n = images.size();
  auto ran = process::run_streaming(argv, [&](std::string_view line) {
    constexpr std::string_view key = "out_time_us=";
    if (!line.starts_with(key) || !(total > 0)) return;
    std::string rest(line.substr(key.size()));
    char* end = nullptr;
    double us = std::strtod(rest.c_str(), &end);
    // The number must fill the rest of the line, so a value such as "N/A" is skipped. With a
    // length of 20 seconds, out_time_us=5000000 shows 25%.
    if (rest.empty() || end != rest.c_str() + rest.size()) return;
    double pct = us / total * 100.0;
    int shown = std::isnan(pct) ? 0 : static_cast<int>(std::clamp(pct, 0.0, 99.0));
    progress(app, video_id, fmt::format("Rendering {} versions… {}%", n, shown));
  });
  if (!ran) return fail(ran.error());

  std::error_code ec;
  // Done before the exit code is looked at, so the temporary files go and the status line is
  // cleared whether ffmpeg succeeded or not.
  fs::remove_all(temp, ec);
  progress(app, video_id, "");
  if (ran->exit_code == 0) return {};
  // One process writes all the outputs, so a failure can leave several of them partly written. An
  // output that was never created is no error here.
  for (const auto& out : outputs) fs::remove(out, ec);
  return fail(ffmpeg_failure(ran->err));
}

}  // namespace keldrin::content
