#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

// ffmpeg for the content features: finding the program, the render of hook versions in one run
// with its progress, and the progress event other long content work shares.
namespace keldrin::content {

// Where a program is looked for, in order; the first regular file wins.
struct ProgramPlaces {
  std::vector<std::filesystem::path> fixed;  // tried first
  std::optional<std::string> path_env;       // the PATH folders, split on ":"
  std::optional<std::filesystem::path> exe_dir;  // the running executable's folder, tried last
};
// The places of this machine and this process.
ProgramPlaces program_places();
std::optional<std::string> find_program(std::string_view name, const ProgramPlaces& places);
// The full path of an accompanying program such as "ffmpeg", or none.
std::optional<std::string> ffmpeg_bin(std::string_view name);

// Whether this ffmpeg lists the libx264 encoder. Asked once per path for the life of the process
// (the latest path only); two callers together wait for one probe.
bool has_x264(const std::string& ffmpeg);

enum class Encoder { x264, videotoolbox };

struct RenderFormat {
  int width = 1440;
  int height = 2560;
  std::optional<int> fps;  // none: the source's own rate
  Encoder encoder = Encoder::x264;  // videotoolbox only when asked for by name
  std::string bitrate;     // for the hardware encoder, "{}M"
};

// The size, rate and encoder the settings ask for; never probes.
RenderFormat render_format(const Json& settings);

// The filter graph that scales, pads and rate-converts the source once and lays image i over copy i.
std::string filter_graph(const RenderFormat& f, std::size_t n);

// The whole argument list after the program's name.
std::vector<std::string> ffmpeg_args(const RenderFormat& f, const std::string& source,
                                     const std::vector<std::string>& images,
                                     const std::vector<std::string>& outputs);

// "ffmpeg failed: " and the last line of the trimmed standard error, at most 300 characters.
std::string ffmpeg_failure(std::string_view err);

// Renders one output per image in one ffmpeg run, with "content-progress" events while it runs
// when the length is known. Removes `temp` at the end; on failure removes every output too.
Status run_ffmpeg(host::App& app, std::int64_t video_id, const std::string& ffmpeg, const std::string& source,
                  std::optional<double> length, const std::vector<std::string>& images,
                  const std::vector<std::string>& outputs, const Json& settings,
                  const std::filesystem::path& temp);

// Emits "content-progress" {"msg", "video_id"}; an empty message ends the video's status line.
void progress(host::App& app, std::int64_t video_id, std::string_view msg);

// ffmpeg takes some texts for protocols ("http:", "concat:", "-"), so only absolute paths are
// handed to it as inputs.
bool is_input_path(std::string_view path);

}  // namespace keldrin::content
