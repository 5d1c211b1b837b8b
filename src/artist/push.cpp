/*
 * Writes push.json, the list of local changes for the companion, when the sync setting is on.
 * write_push gathers the dirty config, days and snapshots, adds a fresh summary and hands the
 * serialised text to replace_file. The dirty flags are only read here: a change is sent again with
 * each push until a pull clears its flag.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "artist/artist.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "library/settings.h"

namespace keldrin::artist {
namespace fs = std::filesystem;

namespace {

// A stored time as the file writes it: the RFC 3339 text, or null without a time.
Json time_or_null(std::optional<std::int64_t> ms) {
  return ms ? Json(rfc3339::format_utc(*ms)) : Json(nullptr);
}

// base_updated_at is the remote time last read for the record, or null when there is none. The
// braces build an object because each element is a pair that starts with text.
Json entry(std::string_view op, std::string_view collection, std::string_view doc_id, Json data,
           Json base_updated_at, bool check) {
  return Json{{"base_updated_at", std::move(base_updated_at)},
              {"check", check},
              {"collection", collection},
              {"data", std::move(data)},
              {"doc_id", doc_id},
              {"op", op}};
}

// The dirty rows of one table, by date. A row of unexpected types is left out.
Status dirty_rows(db::Connection& conn, std::string_view table, std::string_view op, std::string_view collection,
                  Json& writes) {
  auto st = conn.prepare(fmt::format("SELECT date, data, remote_updated_at FROM {} WHERE dirty=1 ORDER BY date", table));
  if (!st) return fail(st.error());
  for (auto row = st->step(); row && *row; row = st->step()) {
    auto date = st->strict_text(0);
    auto data = st->strict_text(1);
    if (!date || !data || !(st->is_null(2) || st->type(2) == SQLITE_INTEGER)) continue;
    Json record = obj(*data);
    // The row's key is written into the record and replaces a "date" the stored data may hold.
    record["date"] = *date;
    writes.push_back(entry(op, collection, *date, std::move(record), time_or_null(st->opt_int64(2)), true));
  }
  return {};
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes and syncs the temporary file, then renames it over the real one. On failure the
// temporary file stays where it is and the real one is untouched.
Status replace_file(const fs::path& folder, std::string_view bytes) {
  // In the same folder as the target, so that the rename stays within one file system and swaps
  // the file in one step. A leftover from a failed run is emptied by O_TRUNC.
  const fs::path tmp = folder / "push.json.tmp";
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail(errno_text(errno));
    std::size_t off = 0;
    // write() may take only part: of 10,000 bytes it may accept 4,096, and the next round offers
    // the other 5,904.
    while (off < bytes.size()) {
      const ssize_t n = ::write(f.fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave push.json naming a file whose bytes never
    // reached the disk.
    if (::fsync(f.fd) != 0) return fail(errno_text(errno));
    // The descriptor is given up first, so the destructor can't close the same number again after
    // another thread has been handed it.
    if (::close(std::exchange(f.fd, -1)) != 0) return fail(errno_text(errno));
  }
  if (::rename(tmp.c_str(), (folder / "push.json").c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Status write_push(db::Connection& conn, const fs::path& folder) {
  // A setting that is missing, unreadable, not a boolean or false means there is nothing to do,
  // which counts as success; an existing push.json stays as it is.
  if (auto on = setup::get(conn, "tavolin_sync"); !on || !on->is_boolean() || !on->get<bool>()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(es(ec));

  Json writes = Json::array();
  if (meta_get(conn, "config_dirty") == "1") {
    const auto config = meta_get(conn, "config");
    const auto remote_at = meta_get(conn, "config_remote_at");
    writes.push_back(entry("set", "app", "config", obj(config ? *config : default_config),
                           time_or_null(remote_at ? text::parse_i64(*remote_at) : std::nullopt), true));
  }
  if (auto st = dirty_rows(conn, "artist_days", "set", "days", writes); !st) return st;
  if (auto st = dirty_rows(conn, "artist_snapshots", "update", "snapshots", writes); !st) return st;
  Json summary = studio_summary(conn);
  if (!summary.is_object()) summary = Json::object();
  summary["generatedAt"] = rfc3339::format_utc(now_ms());
  // Added even without a dirty row, so the file holds at least this write. It has no base time and
  // is marked as not to be checked.
  writes.push_back(entry("set", "hub", "summary", std::move(summary), nullptr, false));

  const Json doc{{"artifact", companion_address},
                 {"generated_at", rfc3339::format_utc(now_ms())},
                 {"writes", std::move(writes)}};
  std::string bytes;
  try {
    // Invalid UTF-8 in a stored text becomes the replacement character here, where the default
    // handler would throw and stop the whole push.
    bytes = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(es(e));
  }
  return replace_file(folder, bytes);
}

}  // namespace keldrin::artist
