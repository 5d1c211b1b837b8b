// The phone snapshot in the cloud-drive folder: built under the library lock, compared without
// its time stamp against the last one written, and written as Base64 of one gzip member when
// anything else changed.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "content/captions.h"
#include "content/intake.h"
#include "core/base64.h"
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

// Written in place: the sync client and the phone may follow this one file.
Status write_whole(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

std::chrono::milliseconds period(host::App& app) {
  if (!setup::TEST_BUILD) return kPeriod;
  auto lib = library_of(app);
  auto c = lib->conn.lock();
  auto v = setup::get(*c, "phone_period_ms");
  if (v && v->is_number_integer() && v->get<std::int64_t>() > 0) return std::chrono::milliseconds(v->get<std::int64_t>());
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

Result<std::string> gzip(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("the snapshot is too large to compress");
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("could not start compressing");
  // No name and no time, and "operating system not stated" where zlib would say Unix.
  gz_header header{};
  header.os = 255;
  std::string out;
  int rc = deflateSetHeader(&z, &header);
  if (rc == Z_OK) {
    out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, Z_FINISH);
  }
  const uLong written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(std::string("compression failed: ") + zError(rc));
  out.resize(written);
  return out;
}

Status write_snapshot(const std::filesystem::path& path, std::string_view json) {
  auto packed = gzip(json);
  if (!packed) return fail(packed.error());
  const std::string text = base64::encode(*packed);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(es(ec));
  return write_whole(path, text);
}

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
