#pragma once
// What the benchmarks of hook reading share: renders like our versions (1440 x 2560, 3 s, a white
// hook with an outline over a gradient or colour bars) and the shell loop they are measured
// against, which runs the same two ffmpeg grabs and the tesseract program on each frame.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.h"

namespace bench {

inline void must(const std::vector<std::string>& argv) {
  auto r = keldrin::process::run(argv);
  if (!r || r->exit_code != 0) throw std::runtime_error("failed: " + argv.back());
}

// Clip `i` with the two lines of its hook.
inline void render_hook_clip(const std::filesystem::path& out, int i, const std::vector<std::string>& lines) {
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::string bg = i % 2 ? "testsrc2=s=1440x2560:r=2"
                               : "gradients=s=1440x2560:c0=0x1d2b53:c1=0x7e2553:speed=0.01:r=2";
  std::string text;
  for (const auto& line : lines)
    text += fmt::format(",drawtext=fontfile={}:text='{}':fontsize=83:fontcolor=white:borderw=5:bordercolor=black:"
                        "x=(w-text_w)/2:y={}",
                        font, line, text.empty() ? 480 : 600);
  must({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", bg, "-vf", "format=yuv420p" + text, "-t", "3", "-c:v",
        "libx264", "-preset", "ultrafast", out.string()});
}

// The peer: a shell loop over the clips, its frames written in `dir`.
inline std::vector<std::string> grab_and_read_loop(const std::filesystem::path& dir, const std::vector<std::string>& clips) {
  std::string loop = "for f in \"$@\"; do for o in 1.0 2.5; do "
                     "ffmpeg -v error -y -ss $o -i \"$f\" -frames:v 1 -vf scale=720:-2 \"$D/f.png\" && "
                     "[ -f \"$D/f.png\" ] && tesseract \"$D/f.png\" - >/dev/null 2>&1; rm -f \"$D/f.png\"; done; done";
  std::vector<std::string> argv = {"sh", "-c", "D=" + dir.string() + "; " + loop, "sh"};
  argv.insert(argv.end(), clips.begin(), clips.end());
  return argv;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
