// The phone snapshot in the cloud-drive folder: built under the library lock, compared without
// its time stamp against the last one written, and written when anything else changed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "content/captions.h"
#include "content/intake.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/mutex.h"
#include "library/library.h"
#include "library/settings.h"
#include "phone/phone.h"

namespace keldrin::phone {
namespace {

constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(120);

// The comparison text of the last snapshot written; memory only, so a start always writes.
Mutex<std::optional<std::string>>& last() {
  static auto* slot = new Mutex<std::optional<std::string>>;  // the thread may outlive static destruction
  return *slot;
}

// Held from the comparison to the end of the write, never together with the library lock, so
// the thread and the command cannot mix their writes in the one file.
std::mutex& publishing() {
  static auto* m = new std::mutex;
  return *m;
}

Loop& loop() {
  static auto* l = new Loop;
  return *l;
}

std::shared_ptr<Library> library_of(host::App& app) {
  auto lib = app.state<Library>();
  if (!lib) {
    std::fputs("phone: the library state is missing\n", stderr);
    std::abort();
  }
  return lib;
}

std::chrono::milliseconds period(host::App& app) {
  if (!setup::TEST_BUILD) return kPeriod;
  auto lib = library_of(app);
  auto c = lib->conn.lock();
  auto v = setup::get(*c, "phone_period_ms");
  if (v && v->is_number_integer() && v->get<std::int64_t>() > 0)
    return std::chrono::milliseconds(v->get<std::int64_t>());
  return kPeriod;
}

Result<bool> publish(host::App& app, bool force) {
  const auto path = file_path();
  if (!path) return false;
  Json doc;
  {
    auto lib = library_of(app);
    auto c = lib->conn.lock();
    auto on = c->query_int("SELECT value='true' FROM settings WHERE key='phone_on'");
    if (!on || !*on || **on == 0) return false;
    auto built = build(*c, lib->events_path);
    if (!built) return fail(built.error());
    doc = std::move(*built);
  }
  std::lock_guard held(publishing());
  Json at = std::exchange(doc["at"], nullptr);
  std::string compared = dump(doc);
  doc["at"] = std::move(at);
  if (!force) {
    auto slot = last().lock();
    if (*slot && **slot == compared) return false;
  }
  if (auto st = write_snapshot(*path, dump(doc)); !st) return fail(st.error());
  *last().lock() = std::move(compared);
  return true;
}

}  // namespace

std::optional<std::filesystem::path> file_path() {
  auto drive = content::drive_dir();
  if (!drive) return std::nullopt;
  return std::filesystem::path(*drive) / "Varnel OS" / "varnel-phone.txt";
}

Result<bool> publish(host::App& app) { return publish(app, false); }

Status start(host::App& app) {
  loop().enter();
  try {
    std::thread([&app] {
      do {
        try {
          (void)publish(app, false);
        } catch (...) {
          // An attempt that throws is dropped like any other failure; the next one follows.
        }
      } while (loop().pause(period(app)));
      loop().leave();
    }).detach();
  } catch (const std::exception& e) {
    loop().leave();
    return fail("phone: could not start the snapshot thread: " + error_text(e));
  }
  return {};
}

void stop() { loop().stop(); }

Result<OJson> phone_publish_now(host::App& app) {
  last().lock()->reset();
  // Forced: a thread's write finishing between the emptying and this attempt must not make it
  // look unchanged.
  auto written = publish(app, true);
  if (!written) return fail(written.error());
  const auto path = file_path();
  OJson out;
  out["path"] = path ? OJson(content::valid_utf8(path->string())) : OJson(nullptr);
  out["written"] = *written;
  return out;
}

}  // namespace keldrin::phone
