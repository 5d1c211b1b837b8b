// Commands for the host tests: they let a test drive the real programs' dispatch, events, windows
// and dialogs without depending on any subsystem. Off unless KELDRIN_TEST_COMMANDS=1.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <cstdlib>
#include <filesystem>

#include "catalog/catalog.h"
#include "content/ai.h"
#include "content/descriptions.h"
#include "content/writer.h"
#include "content/ffmpeg.h"
#include "content/fold.h"
#include "content/frame_text.h"
#include "content/match.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "content/tracker.h"
#include "content/text_keys.h"
#include "core/fileio.h"
#include "library/library.h"
#include "library/settings.h"
#include "phone/phone.h"
#include "shell/commands.h"
#include "shell/updates.h"

namespace keldrin::arg {
namespace {

// One key of a record; `optional` keys may be absent or null.
template <class T>
Status field(const Json& v, const char* key, T& out, bool optional = false) {
  auto it = v.find(key);
  if (it == v.end() || (optional && it->is_null())) {
    if (optional) return {};
    return fail(fmt::format("missing field `{}`", key));
  }
  auto r = Reader<T>::read(*it);
  if (!r) return fail(fmt::format("{}: {}", key, r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace

template <>
struct Reader<content::FileInfo> {
  static Result<content::FileInfo> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    content::FileInfo f;
    for (auto s : {field(v, "path", f.path), field(v, "text", f.text, true), field(v, "length", f.length),
                   field(v, "date", f.date)})
      if (!s) return fail(s.error());
    return f;
  }
};

template <>
struct Reader<content::Want> {
  static Result<content::Want> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    content::Want w;
    for (auto s : {field(v, "text", w.text), field(v, "variant_id", w.variant_id),
                   field(v, "length", w.length), field(v, "date", w.date), field(v, "video_id", w.video_id),
                   field(v, "has_original", w.has_original)})
      if (!s) return fail(s.error());
    return w;
  }
};

}  // namespace keldrin::arg

namespace keldrin::shell {

namespace {

Json test_echo(Json value) { return value; }

// The catalog's three contact normalisers over one text.
Json test_catalog_norm(std::string text) {
  return {{"email", catalog::email_ok(text)}, {"kind", catalog::kind_of(text)}, {"url", catalog::web_url(text)}};
}

OJson test_args(std::int64_t song_id, std::string stage, double gain, std::optional<std::int64_t> limit) {
  return OJson{
      {"songId", song_id}, {"stage", stage}, {"gain", gain}, {"limit", limit ? OJson(*limit) : OJson()}};
}

std::int64_t test_sleep(std::int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ms;
}

void test_emit(host::App& app, std::string event, Json payload, std::optional<std::string> window) {
  if (window)
    app.emit_to(*window, event, payload);
  else
    app.emit(event, payload);
}

std::string test_window(host::Window& window) { return window.label(); }

Status test_fault(std::string what) { throw std::runtime_error(what); }

Result<std::vector<std::string>> test_pick(host::App& app, bool folder, bool multiple, std::string title) {
  host::DialogSpec spec;
  spec.pick = folder ? host::DialogSpec::Pick::folder : host::DialogSpec::Pick::file;
  spec.multiple = multiple;
  spec.title = std::move(title);
  return app.pick(spec);
}

// Installs a local update archive as a verified download would be, so that a test can tell
// whether the running copy counts as installed in a bundle.
Status test_install_archive(std::string path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return updates::install_in_place(*bytes);
}

// One call to the AI model with the stored key, so that outside checks can drive it before any
// feature sends one.
Result<Json> test_ai_call(std::shared_ptr<Library> lib, Json body, std::optional<std::int64_t> timeout_ms) {
  std::string host;
  {
    auto c = lib->conn.lock();
    host = content::ai_host(*c);
  }
  auto key = content::ai_key_get();
  if (!key) return fail("Add your Anthropic API key in Content → Settings → Description writer.");
  auto timeout = timeout_ms ? std::chrono::milliseconds(*timeout_ms) : content::kAiTimeout;
  return content::ai_call(*key, std::move(body), host, timeout);
}

// The body the description writer would send for these versions of a video, without sending it.
Result<Json> test_description_body(host::App& app, Library& lib, std::int64_t video_id,
                                   std::optional<std::vector<std::int64_t>> variant_ids) {
  Result<content::DescriptionJob> job = fail("");
  {
    auto c = lib.conn.lock();
    job = content::description_job(*c, video_id, variant_ids, false);
  }
  if (!job) return fail(job.error());
  return content::description_body(*job, setup::artist_name(app));
}

// What the description writer would read out of a messages answer.
Result<std::vector<std::string>> test_ai_parse(Json answer, std::int64_t n) {
  return content::ai_parse(answer, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
}

// One ffmpeg render with the stored settings and a fresh temporary folder, outside any video.
Status test_run_ffmpeg(host::App& app, Library& lib, std::int64_t video_id, std::string source,
                       std::optional<double> length, std::vector<std::string> images,
                       std::vector<std::string> outputs) {
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  if (!ffmpeg) return fail("ffmpeg is missing from the app. Reinstall Varnel OS.");
  Json settings;
  {
    auto conn = lib.conn.lock();
    settings = content::settings(*conn);
  }
  std::string temp = (std::filesystem::temp_directory_path() / "varnel-test-render-XXXXXX").string();
  if (!::mkdtemp(temp.data())) return fail("Can't create a temporary folder.");
  return content::run_ffmpeg(app, video_id, *ffmpeg, source, length, images, outputs, settings, temp);
}

// One fold of the synced videos under the lock, for outside checks before anything else runs it.
Result<std::uint64_t> test_merge_manual_meta(Library& lib) {
  auto c = lib.conn.lock();
  return content::merge_manual_meta(*c);
}

// The rows of a tracker export and the header row found in them, for outside checks of the reader.
Result<Json> test_tracker_read(std::string path, std::optional<std::string> a, std::optional<std::string> b) {
  auto read = content::read_csv(path);
  if (auto* err = std::get_if<std::string>(&read)) return fail(*err);
  const auto& rows = std::get<std::vector<content::CsvRow>>(read);
  Json header = nullptr;
  if (auto h = content::header(rows, a.value_or("date"), b.value_or("caption"))) {
    Json map = Json::object();
    for (const auto& [name, col] : h->second) map[name] = col;
    header = Json{{"row", h->first}, {"map", std::move(map)}};
  }
  return Json{{"rows", rows}, {"header", std::move(header)}};
}

// The hook text read off a video file, with the data folder's text cache loaded and written back
// as a match run does; null when no text is read.
std::optional<std::string> test_frame_text(host::App& app, std::string path) {
  auto ffmpeg = content::ffmpeg_bin("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  Json cache = content::load_frame_cache(app.data_dir());
  auto reader = ocr::tesseract();
  auto text = content::frame_text(cache, *reader, *ffmpeg, path);
  content::save_frame_cache(app.data_dir(), cache);
  return text;
}

// How much of a hook a text read off an image holds, for tests that read the hook images back.
double test_hook_sim(std::string seen, std::string hook) { return content::hook_sim(seen, hook); }

// Both lists of a match over given files and candidates, for outside checks and the benchmark's
// inputs: the originals leave out the files the matches took.
Json test_match(std::vector<content::FileInfo> files, std::vector<content::Want> wants) {
  auto list = [](const std::vector<content::Proposal>& ps) {
    Json a = Json::array();
    for (const auto& p : ps)
      a.push_back(Json{{"id", p.id}, {"file", p.file}, {"sure", p.sure}, {"why", p.why}});
    return a;
  };
  auto matches = content::match_files(files, wants);
  std::unordered_set<std::size_t> used;
  for (const auto& p : matches) used.insert(p.file);
  return Json{{"matches", list(matches)}, {"originals", list(content::find_originals(files, wants, used))}};
}

// The phone snapshot as the publisher would build it, so it can be checked before anything is written.
Result<Json> test_phone_build(Library& lib) {
  auto c = lib.conn.lock();
  return phone::build(*c, lib.events_path);
}

}  // namespace

const std::vector<Command>& probe_commands() {
  static const std::vector<Command> table = {
      command<&test_echo>("test_echo", Kind::main, "value"),
      command<&test_catalog_norm>("test_catalog_norm", Kind::main, "text"),
      command<&test_ai_call>("test_ai_call", Kind::blocking, "body", "timeoutMs"),
      command<&test_description_body>("test_description_body", Kind::blocking, "videoId", "variantIds"),
      command<&test_ai_parse>("test_ai_parse", Kind::main, "answer", "n"),
      command<&test_args>("test_args", Kind::main, "songId", "stage", "gain", "limit"),
      command<&test_sleep>("test_sleep", Kind::main, "ms"),
      command<&test_sleep>("test_sleep_async", Kind::async, "ms"),
      command<&test_emit>("test_emit", Kind::main, "event", "payload", "window"),
      command<&test_window>("test_window", Kind::main),
      command<&test_fault>("test_fault", Kind::blocking, "what"),
      command<&test_pick>("test_pick", Kind::async, "folder", "multiple", "title"),
      command<&test_install_archive>("test_install_archive", Kind::blocking, "path"),
      command<&test_tracker_read>("test_tracker_read", Kind::blocking, "path", "a", "b"),
      command<&test_run_ffmpeg>("test_run_ffmpeg", Kind::blocking, "videoId", "source", "length", "images",
                                "outputs"),
      command<&test_merge_manual_meta>("test_merge_manual_meta", Kind::blocking),
      command<&test_hook_sim>("test_hook_sim", Kind::main, "seen", "hook"),
      command<&test_match>("test_match", Kind::blocking, "files", "wants"),
      command<&test_frame_text>("test_frame_text", Kind::blocking, "path"),
      command<&test_phone_build>("test_phone_build", Kind::main),
  };
  return table;
}

}  // namespace keldrin::shell
