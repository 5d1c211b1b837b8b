#include "content/render.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "content/captions.h"
#include "content/ffmpeg.h"
#include "content/hooks.h"
#include "content/rows.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "content/songs.h"
#include "content/writer.h"
#include "core/base64.h"
#include "core/db.h"
#include "core/error.h"
#include "core/local_time.h"
#include "core/text.h"
#include "library/library.h"

namespace keldrin::content {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHooks = 5;

constexpr std::string_view kGoneOut =
    "SELECT EXISTS(SELECT 1 FROM c_posts p JOIN c_variants x ON x.id=p.variant_id WHERE x.video_id=?1 "
    "AND p.status IN ('scheduled','published'))";

// What the render reads before ffmpeg runs.
struct Job {
  bool gone_out = false;
  std::string source;
  std::optional<std::string> title;
  std::optional<double> length;
  std::string first_caption;
  Json settings;
};

Result<Job> read_job(db::Connection& c, std::int64_t video_id) {
  Job job;
  auto gone = c.query_int(kGoneOut, video_id);
  if (!gone) return fail(gone.error());
  job.gone_out = gone->value_or(0) != 0;

  auto st = c.prepare(
      "SELECT v.source_path, v.original_path, s.title, v.length_sec FROM c_videos v "
      "LEFT JOIN c_songs s ON s.id=v.song_id WHERE v.id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, video_id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  auto original = st->opt_text(1);
  job.source = original && !text::trim(*original).empty() ? *original : st->text(0);
  job.title = st->opt_text(2);
  job.length = st->opt_real(3);

  auto first = c.query_text("SELECT caption FROM c_variants WHERE video_id=?1 ORDER BY variant_no LIMIT 1", video_id);
  job.first_caption = first && *first ? **first : std::string();
  job.settings = settings(c);
  return job;
}

std::string errno_text() { return keldrin::errno_text(errno); }

// A private folder for the hook images: its name can't be guessed and no one else can enter it.
Result<fs::path> make_temp(std::int64_t video_id) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(es(ec));
  fs::create_directories(base, ec);
  if (ec) return fail(es(ec));
  std::string tmpl = (base / fmt::format("varnel-hooks-{}-XXXXXX", video_id)).string();
  if (!::mkdtemp(tmpl.data())) return fail(errno_text());
  return fs::path(tmpl);
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = errno_text();
      ::close(fd);
      return fail(err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_text());
  return {};
}

// The Base64 after the last comma of a data URL, or the whole text.
Result<std::string> decode_image(std::string_view png) {
  if (auto comma = png.rfind(','); comma != std::string_view::npos) png.remove_prefix(comma + 1);
  return base64::decode(png);
}

// "{stem}-v{i}.mp4", then "{stem}-v{i}-{n}.mp4" from n = 2.
std::string output_name(const std::string& stem, std::size_t place, int n) {
  return n < 2 ? fmt::format("{}-v{}.mp4", stem, place) : fmt::format("{}-v{}-{}.mp4", stem, place, n);
}

// ffmpeg writes each output under a hidden partial name beside its final one, held with an
// exclusive lock for the whole render: a crash leaves no file that looks finished under a final
// name, and the kernel drops the lock of a dead render so the next one can clear its leftovers.
bool is_partial_name(const std::string& name) {
  static const RE2 kPartial(R"(\.[a-z0-9-]+-\d{8}-v\d+(-\d+)?\.mp4)");
  return RE2::FullMatch(name, kPartial);
}

// Whether the open file is still the one at `path`.
bool still_at(int fd, const fs::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool taken(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Partials no running render holds: left by a render that died.
void remove_stale_partials(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_partial_name(p.filename().string())) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && still_at(fd, p))
      ::unlink(p.c_str());
    ::close(fd);
  }
}

// The outputs of one render: each reserved under its partial name until it is published.
class Outputs {
 public:
  Outputs(fs::path dir, std::string stem) : dir_(std::move(dir)), stem_(std::move(stem)) {}
  Outputs(const Outputs&) = delete;
  ~Outputs() {
    for (auto& o : list_) {
      if (o.fd < 0) continue;
      if (!o.published && still_at(o.fd, o.partial)) ::unlink(o.partial.c_str());
      ::close(o.fd);
    }
  }

  // Reserves the first form for this place whose final and partial names are both free.
  Status reserve(std::size_t place) {
    for (int n = 1;;) {
      const std::string name = output_name(stem_, place, n);
      const fs::path partial = dir_ / ("." + name);
      if (taken(dir_ / name)) {
        ++n;
        continue;
      }
      int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno != EEXIST) return fail(errno_text());
        ++n;
        continue;
      }
      if (::flock(fd, LOCK_EX) != 0) {
        std::string err = errno_text();
        ::close(fd);
        return fail(err);
      }
      // Another render cleared it as stale before the lock was held: the same form again.
      if (!still_at(fd, partial)) {
        ::close(fd);
        continue;
      }
      // The final name may have come between the test and the create.
      if (taken(dir_ / name)) {
        ::unlink(partial.c_str());
        ::close(fd);
        ++n;
        continue;
      }
      list_.push_back({place, n, partial, {}, fd, false});
      return {};
    }
  }

  std::vector<std::string> partials() const {
    std::vector<std::string> out;
    for (const auto& o : list_) out.push_back(o.partial.string());
    return out;
  }

  // Moves each partial to its final name without ever replacing a file; a name taken meanwhile
  // gives the next form. The final paths, in order.
  Result<std::vector<std::string>> publish() {
    std::vector<std::string> out;
    for (auto& o : list_) {
      for (int n = o.n;; ++n) {
        const std::string name = output_name(stem_, o.place, n);
        if (n != o.n && taken(dir_ / ("." + name))) continue;
        const fs::path final_path = dir_ / name;
        auto moved = move_no_replace(o.partial, final_path);
        if (!moved) return fail(moved.error());
        if (!*moved) continue;
        o.published = true;
        o.final_path = final_path;
        break;
      }
      out.push_back(o.final_path.string());
    }
    return out;
  }

 private:
  struct Output {
    std::size_t place;
    int n;
    fs::path partial;
    fs::path final_path;
    int fd;
    bool published;
  };

  // True when moved, false when the target exists.
  static Result<bool> move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text());
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return fail(errno_text());
    }
    ::unlink(from.c_str());
    return true;
  }

  fs::path dir_;
  std::string stem_;
  std::vector<Output> list_;
};

// The new versions, in one transaction: a failure half way keeps every old version, post and metric.
Status record(db::Connection& c, std::int64_t video_id, const std::vector<std::string>& hooks,
              const std::vector<std::string>& files, const Job& job, bool& appended) {
  auto tx = db::Transaction::begin_immediate(c);
  if (!tx) return fail(tx.error());
  bool gone_out = job.gone_out;
  // A post scheduled while ffmpeg ran is out on the service: its version must stay.
  if (!gone_out) {
    auto now = c.query_int(kGoneOut, video_id);
    if (!now) return fail(now.error());
    gone_out = now->value_or(0) != 0;
  }
  std::int64_t next = 1;
  if (gone_out) {
    auto n = one_int(c, "SELECT COALESCE(MAX(variant_no), 0) + 1 FROM c_variants WHERE video_id=?1", video_id);
    if (!n) return fail(n.error());
    next = *n;
  } else {
    if (auto r = c.execute("DELETE FROM c_posts WHERE status IN ('draft','failed') AND variant_id IN "
                           "(SELECT id FROM c_variants WHERE video_id=?1)",
                           video_id);
        !r)
      return r;
    if (auto r = c.execute("DELETE FROM c_variants WHERE video_id=?1", video_id); !r) return r;
  }

  const auto cta = cta_of(job.settings);
  const std::string body = caption_body(job.first_caption, *cta);
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    auto riff = best_riff(c, hooks[i]);
    std::string caption;
    if (riff && !riff->empty())
      caption = body.empty() ? *riff : fmt::format("{}\n\n{}", *riff, body);
    else
      caption = clean_caption(job.first_caption, *cta);
    auto hook = hook_id_for(c, hooks[i]);
    if (!hook) return fail(hook.error());
    if (auto r = c.execute("INSERT INTO c_variants(video_id, hook_id, variant_no, caption, render_path, rendered_at) "
                           "VALUES(?1,?2,?3,?4,?5,?6)",
                           video_id, *hook, next + static_cast<std::int64_t>(i), caption, files[i],
                           library::now_ms());
        !r)
      return r;
  }
  if (auto r = c.execute("UPDATE c_videos SET status='inbox' WHERE id=?1 AND status='planned'", video_id); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  appended = gone_out;
  return {};
}

}  // namespace

Result<Json> render_video_with(host::App& app, const std::optional<std::string>& ffmpeg, std::int64_t video_id,
                               const std::vector<std::string>& hooks, const std::vector<std::string>& pngs) {
  if (hooks.empty() || hooks.size() > kMaxHooks || pngs.size() != hooks.size()) return fail("Pick 1 to 5 hooks.");
  if (!ffmpeg) return fail("ffmpeg is missing from the app. Reinstall Varnel OS.");
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");

  Result<Job> job = fail("");
  {
    auto conn = lib->conn.lock();
    job = read_job(*conn, video_id);
  }
  if (!job) return fail(job.error());

  std::error_code ec;
  if (!fs::is_regular_file(job->source, ec)) {
    if (job->source.starts_with("import:") || job->source.starts_with("metricool:"))
      return fail("Attach the original file (the cut with no text on it) first.");
    return fail(fmt::format("The video file is missing: {}", job->source));
  }

  const std::string dir_text = s_str(job->settings, "render_dir");
  fs::create_directories(dir_text, ec);
  if (ec) return fail(fmt::format("Can't create {}: {}", dir_text, es(ec)));
  // Outputs go to ffmpeg as plain file paths, whatever the setting looks like.
  const fs::path dir = fs::absolute(dir_text, ec);
  if (ec) return fail(fmt::format("Can't create {}: {}", dir_text, es(ec)));

  remove_stale_partials(dir);

  auto temp = make_temp(video_id);
  if (!temp) return fail(temp.error());

  const std::string stem = fmt::format(
      "{}-{}", slug(job->title ? *job->title : fs::path(job->source).stem().string()),
      date::format("%Y%m%d", local::today()));

  Outputs outputs(dir, stem);
  std::vector<std::string> images;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    auto bytes = decode_image(pngs[i]);
    if (!bytes) return fail(fmt::format("hook image {}: {}", i + 1, bytes.error()));
    const fs::path image = *temp / fmt::format("hook{}.png", i + 1);
    if (auto w = write_new_file(image, *bytes); !w) return fail(w.error());
    images.push_back(image.string());
    if (auto r = outputs.reserve(i + 1); !r) return fail(r.error());
  }

  const auto started = std::chrono::steady_clock::now();
  auto ran = run_ffmpeg(app, video_id, *ffmpeg, job->source, job->length, images, outputs.partials(), job->settings,
                        *temp);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!ran) return fail(ran.error());
  auto files = outputs.publish();
  if (!files) return fail(files.error());

  bool appended = false;
  {
    auto conn = lib->conn.lock();
    if (auto r = record(*conn, video_id, hooks, *files, *job, appended); !r) return fail(r.error());
  }
  try {
    app.emit("content-changed", nullptr);
  } catch (...) {
    // The page reloads on its next event; the versions are stored.
  }

  if (ai_key_get().has_value()) {
    // The application handle lives as long as the process.
    std::thread([app = &app, video_id] {
      auto r = write_descriptions(*app, video_id, std::nullopt, true);
      if (!r) app->emit("content-toast", Json(r.error()));
    }).detach();
  }

  return Json{{"appended", appended}, {"files", *files}, {"seconds", std::round(took * 10) / 10}};
}

Result<Json> render_video(host::App& app, std::int64_t video_id, const std::vector<std::string>& hooks,
                          const std::vector<std::string>& pngs) {
  // The count is checked before the program is looked for, as the page's message expects.
  if (hooks.empty() || hooks.size() > kMaxHooks || pngs.size() != hooks.size()) return fail("Pick 1 to 5 hooks.");
  return render_video_with(app, ffmpeg_bin("ffmpeg"), video_id, hooks, pngs);
}

Result<Json> content_render(host::App& app, std::int64_t video_id, std::vector<std::string> hooks,
                            std::vector<std::string> pngs) {
  return render_video(app, video_id, hooks, pngs);
}

}  // namespace keldrin::content
