/*
 * Brings one pull file into the library's tables. The text is read under a size limit, checked as
 * UTF-8 and parsed whole by read_pull, so a malformed file fails before a row is touched. The
 * config, the snapshots and the days then go in, in that order, each document weighed by its
 * change time against the stored remote time and, where the stored copy is dirty, the local edit
 * time. The counts the steps return add up to the caller's total. The connection comes from the
 * caller, who holds the library lock for the whole run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "artist/artist.h"
#include "artist/pull_file.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/text.h"

namespace keldrin::artist {
namespace {

// 64 × 1,048,576 = 67,108,864 bytes; a file of exactly this size is still accepted.
constexpr std::int64_t max_pull_bytes = 64LL << 20;

// Closes the descriptor on every way out of read_pull_text; the test skips the -1 of a failed
// open.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool valid_utf8(std::string_view s) {
  // The smallest code point that needs a sequence of each length, indexed by that length. It
  // refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      return false;
    // A sequence cut off by the end of the text is refused here, which also keeps p[i + k] below
    // within the buffer.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The whole file as text. Opened without blocking and read only when it is a regular file of at
// most 64 MiB: a FIFO would stall the thread that holds the Library lock, and a link to a device
// might never end.
Result<std::string> read_pull_text(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_text(errno));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the checks hold for the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > max_pull_bytes) return fail("larger than 64 MiB");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // A file that grew since the look: read on, up to the limit.
      if (out.size() > static_cast<std::size_t>(max_pull_bytes)) return fail("larger than 64 MiB");
      // An unchanged file gets here too, as only a read that returns 0 proves the end. The one
      // byte past the limit tells a file of exactly 64 MiB, whose next read gives 0, from a larger
      // one, which fills that byte and is refused on the next round.
      out.resize(std::min<std::size_t>(out.size() + 65536, max_pull_bytes + 1));
    }
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (!valid_utf8(out)) return fail("the file is not valid UTF-8");
  return out;
}

// Whether a document is older than what was last read for the same record. Without a time on
// either side there is nothing to compare, and the document is handled as usual.
bool older_than_stored(std::int64_t remote, std::optional<std::int64_t> stored) {
  return remote != 0 && stored && *stored != 0 && remote < *stored;
}

struct Row {
  std::string data;
  std::int64_t local_at = 0;
  std::optional<std::int64_t> remote_at;
  bool dirty = false;
};

// The outer Result is a database failure, the empty optional a missing row. The table name is put
// into the SQL text because a name can't be bound, so it must stay a constant from the callers.
Result<std::optional<Row>> load_row(db::Connection& conn, std::string_view table, std::string_view date) {
  auto st = conn.prepare(fmt::format(
      "SELECT data, local_updated_at, dirty, remote_updated_at FROM {} WHERE date=?1", table));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, date); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Row>{};
  return std::optional<Row>{Row{st->text(0), st->int64(1), st->opt_int64(3), st->int64(2) != 0}};
}

// A dirty config edited later than the document is kept and stays dirty; only config_remote_at
// moves. With a local time of 2000, a document of 1500 leaves the config alone, and one of 2000
// replaces it, as a tie goes to the remote side.
Result<std::int64_t> take_config(db::Connection& conn, const RemoteDoc& doc) {
  const std::int64_t r = remote_time(doc.updated_at);
  const auto remote_at = meta_get(conn, "config_remote_at");
  if (older_than_stored(r, remote_at ? text::parse_i64(*remote_at) : std::nullopt)) return 0;
  const auto local_at = meta_get(conn, "config_local_at");
  const std::int64_t l = local_at ? text::parse_i64(*local_at).value_or(0) : 0;
  std::int64_t count = 0;
  if (!(meta_get(conn, "config_dirty") == "1" && l > r)) {
    if (auto st = meta_put(conn, "config", dump(doc.data)); !st) return fail(st.error());
    if (auto st = meta_put(conn, "config_dirty", "0"); !st) return fail(st.error());
    count = 1;
  }
  if (auto st = meta_put(conn, "config_remote_at", std::to_string(r)); !st) return fail(st.error());
  return count;
}

// Merges field by field at the top level, so stored fields the document lacks survive. With
// {"a":1} stored and {"a":2,"b":3} arriving, the result is {"a":2,"b":3}, or {"a":1,"b":3} when a
// newer local edit is kept.
Result<std::int64_t> take_snapshot(db::Connection& conn, const RemoteDoc& doc) {
  const std::int64_t r = remote_time(doc.updated_at);
  auto row = load_row(conn, "artist_snapshots", doc.id);
  if (!row) return fail(row.error());
  if (!*row) {
    if (auto st = conn.execute(
            "INSERT INTO artist_snapshots(date, data, local_updated_at, remote_updated_at, dirty) "
            "VALUES(?1,?2,?3,?3,0)",
            doc.id, dump(doc.data), r);
        !st)
      return fail(st.error());
    return 1;
  }
  if (older_than_stored(r, (*row)->remote_at)) return 0;
  const bool keep_local = (*row)->dirty && (*row)->local_at > r;
  Json merged = obj((*row)->data);
  for (const auto& [k, v] : doc.data.items())
    if (!keep_local || !merged.contains(k)) merged[k] = v;
  const std::string text = dump(merged);
  // Compared as serialised text, so a document that changes nothing counts 0 although its row is
  // still updated.
  const std::int64_t count = text != (*row)->data;
  if (auto st = conn.execute("UPDATE artist_snapshots SET data=?2, remote_updated_at=?3, dirty=?4 WHERE date=?1",
                             doc.id, text, r, std::int64_t{keep_local});
      !st)
    return fail(st.error());
  return count;
}

// Unlike a snapshot, a day is replaced whole, never merged.
Result<std::int64_t> take_day(db::Connection& conn, const RemoteDoc& doc) {
  const std::int64_t r = remote_time(doc.updated_at);
  const std::string text = dump(doc.data);
  auto row = load_row(conn, "artist_days", doc.id);
  if (!row) return fail(row.error());
  if (!*row) {
    if (auto st = conn.execute(
            "INSERT INTO artist_days(date, data, local_updated_at, remote_updated_at, dirty) VALUES(?1,?2,?3,?3,0)",
            doc.id, text, r);
        !st)
      return fail(st.error());
    return 1;
  }
  if (older_than_stored(r, (*row)->remote_at)) return 0;
  if ((*row)->dirty && (*row)->local_at > r) {
    // The local day stays dirty for the next push, which sends this time as its base_updated_at.
    if (auto st = conn.execute("UPDATE artist_days SET remote_updated_at=?2 WHERE date=?1", doc.id, r); !st)
      return fail(st.error());
    return 0;
  }
  const std::int64_t count = text != (*row)->data;
  if (auto st = conn.execute(
          "UPDATE artist_days SET data=?2, local_updated_at=?3, remote_updated_at=?3, dirty=0 WHERE date=?1", doc.id,
          text, r);
      !st)
    return fail(st.error());
  return count;
}

}  // namespace

Result<std::int64_t> ingest_pull(db::Connection& conn, const std::filesystem::path& path) {
  auto text = read_pull_text(path);
  if (!text) return fail(text.error());
  auto file = read_pull(*text);
  if (!file) return fail("bad pull file: " + file.error());
  std::int64_t count = 0;
  if (file->config) {
    auto n = take_config(conn, *file->config);
    if (!n) return fail(n.error());
    count += *n;
  }
  // Documents with the same id are taken in file order, so the second is weighed against the row
  // the first one left.
  for (const auto& doc : file->snapshots) {
    auto n = take_snapshot(conn, doc);
    if (!n) return fail(n.error());
    count += *n;
  }
  for (const auto& doc : file->days) {
    auto n = take_day(conn, doc);
    if (!n) return fail(n.error());
    count += *n;
  }
  // Reached only when every document went in, so a failed file leaves the earlier time standing.
  if (auto st = meta_put(conn, "last_pull_at", std::to_string(now_ms())); !st) return fail(st.error());
  return count;
}

}  // namespace keldrin::artist
