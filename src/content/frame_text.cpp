#include "content/frame_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "content/captions.h"
#include "content/ffmpeg.h"
#include "core/fileio.h"
#include "core/process.h"
#include <fmt/format.h>

namespace keldrin::content {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheFile = "ocr-cache.json";

// A private folder for one call's frames, removed with everything in it when the call ends.
struct FrameDir {
  fs::path path;
  ~FrameDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<std::string> frame_key(const std::string& video) {
  struct stat st{};
  if (::stat(video.c_str(), &st) != 0) return std::nullopt;
  const long long mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return fmt::format("{}|{}|{}", video, static_cast<unsigned long long>(st.st_size), mtime);
}

std::optional<std::string> frame_text(Json& cache, ocr::Reader& reader, const std::string& ffmpeg,
                                      const std::string& video) {
  auto key = frame_key(video);
  if (!key) return std::nullopt;
  if (auto it = cache.find(*key); cache.is_object() && it != cache.end() && it->is_string())
    return it->get<std::string>();
  // ffmpeg reads some texts as protocols or standard input, so only a file path reaches it.
  if (!is_input_path(video)) return std::nullopt;
  if (!reader.load()) return std::nullopt;

  // Frames of runs that overlap must never meet, and no other user may guess or swap them.
  std::string tmpl = (fs::temp_directory_path() / "varnel-frame-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  FrameDir dir{tmpl};
  const std::string png = (dir.path / "frame.png").string();

  std::string text;
  for (const char* offset : {"1.0", "2.5"}) {
    auto ran = process::run(
        {ffmpeg, "-v", "error", "-y", "-ss", offset, "-i", video, "-frames:v", "1", "-vf", "scale=720:-2", png});
    // This ffmpeg reports success for a seek past the end, having written nothing.
    std::error_code ec;
    std::optional<std::string> read = "";
    if (ran && ran->exit_code == 0 && fs::exists(png, ec)) {
      read = reader.read(png);
      if (read) text += valid_utf8(*read) + '\n';
    }
    fs::remove(png, ec);
    // A reading cut short is no answer to keep: the file would never be read again.
    if (!read) return std::nullopt;
  }
  if (!cache.is_object()) cache = Json::object();
  cache[*key] = text;
  return text;
}

Json load_frame_cache(const fs::path& data_dir) {
  auto bytes = read_regular_file(data_dir / kCacheFile);
  if (!bytes) return Json::object();
  auto cache = parse_json(*bytes);
  return cache && cache->is_object() ? std::move(*cache) : Json::object();
}

void save_frame_cache(const fs::path& data_dir, const Json& cache) {
  // Runs may write at the same time; each through its own temporary file, and the last one wins.
  const auto tmp = fmt::format("{}.{}-{}.tmp", kCacheFile, ::getpid(),
                               std::hash<std::thread::id>{}(std::this_thread::get_id()));
  (void)write_file_atomic(data_dir / kCacheFile, dump(cache), tmp);
}

}  // namespace keldrin::content
