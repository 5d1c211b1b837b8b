// Pictures for the AI model: small ones go as they are, large ones and iPhone photos are shrunk to
// a JPEG by ImageMagick's `convert` first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "catalog/read.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/process.h"

namespace keldrin::catalog {
namespace {

namespace fs = std::filesystem;

const std::string kUnreadable = "Couldn't read that image.";
constexpr auto kConvertTimeout = std::chrono::seconds(60);

// Debian's policy with room for long phone screenshots: width and height may reach 64K pixels,
// every other limit and every refused coder stay as Debian has them.
constexpr std::string_view kPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="resource" name="memory" value="256MiB"/>
  <policy domain="resource" name="map" value="512MiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="128MP"/>
  <policy domain="resource" name="disk" value="1GiB"/>
  <policy domain="coder" rights="none" pattern="URL" />
  <policy domain="coder" rights="none" pattern="HTTPS" />
  <policy domain="coder" rights="none" pattern="HTTP" />
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="coder" rights="none" pattern="PS" />
  <policy domain="coder" rights="none" pattern="PS2" />
  <policy domain="coder" rights="none" pattern="PS3" />
  <policy domain="coder" rights="none" pattern="EPS" />
  <policy domain="coder" rights="none" pattern="PDF" />
  <policy domain="coder" rights="none" pattern="XPS" />
</policymap>
)";

// The decoder named by the picture's own first bytes, so that nothing but these raster formats
// ever reaches ImageMagick, whatever the file is called.
std::optional<std::string_view> coder_of(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return "tiff";
  if (b.starts_with("BM")) return "bmp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    static constexpr std::array<std::string_view, 10> brands{"heic", "heix", "hevc", "hevx", "heim",
                                                             "heis", "hevm", "hevs", "mif1", "msf1"};
    for (auto brand : brands)
      if (b.substr(8, 4) == brand) return "heic";
  }
  return std::nullopt;
}

// A private folder that goes, with whatever is in it, on every way out: it holds a copy of the
// user's picture.
class WorkDir {
 public:
  static Result<WorkDir> make() {
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) return fail(error_text(ec));
    std::string name = (base / "varnel-contacts-XXXXXX").string();
    if (!::mkdtemp(name.data())) return fail(errno_text(errno));
    return WorkDir(name);
  }
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkDir(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Creates the file new in the work folder, readable by its owner alone.
Status write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

// The first frame, no longer than 2400 pixels on either side (never enlarged), as a JPEG of
// quality 80.
Result<std::string> shrink_to_jpeg(std::string bytes, std::string_view ext) {
  auto coder = coder_of(bytes);
  if (!coder) return fail(kUnreadable);
  auto work = WorkDir::make();
  if (!work) return fail(work.error());
  const auto in = work->path() / ("in." + std::string(ext));
  const auto out = work->path() / "out.jpg";
  if (auto st = write_new(work->path() / "policy.xml", kPolicy); !st) return fail(st.error());
  if (auto st = write_new(in, bytes); !st) return fail(st.error());
  std::string().swap(bytes);

  process::Options opt;
  opt.timeout = kConvertTimeout;
  // Our policy is read first and its larger sizes win; the system's own refusals still hold.
  auto run = process::run({"convert", std::string(*coder) + ":" + in.string() + "[0]", "-resize", "2400x2400>",
                           "-quality", "80", "jpeg:" + out.string()},
                          opt, {{"MAGICK_CONFIGURE_PATH", work->path().string()}});
  if (!run) return fail(run.error());
  if (run->timed_out || run->exit_code != 0) return fail(kUnreadable);
  auto jpeg = read_file(out);
  if (!jpeg) return fail(jpeg.error());
  return jpeg;
}

}  // namespace

Result<Json> image_block(std::string bytes, std::string_view ext) {
  std::string_view media_type = "image/jpeg";
  if (bytes.size() > kMaxPlainPicture || ext == "heic") {
    auto jpeg = shrink_to_jpeg(std::move(bytes), ext);
    if (!jpeg) return fail(jpeg.error());
    bytes = std::move(*jpeg);
  } else if (ext == "png") {
    media_type = "image/png";
  } else if (ext == "gif") {
    media_type = "image/gif";
  } else if (ext == "webp") {
    media_type = "image/webp";
  }
  std::string encoded = base64::encode(bytes);
  std::string().swap(bytes);
  return Json{{"type", "image"},
              {"source", {{"data", std::move(encoded)}, {"media_type", media_type}, {"type", "base64"}}}};
}

}  // namespace keldrin::catalog
