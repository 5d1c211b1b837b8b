/*
 * Each entry point reads the database under the library lock before it hands anything to the
 * opener. A stored link passes through soundcloud_url first, and edit_page works on that
 * function's result, so a link with another scheme or host does not get opened. sc_upload and
 * sc_open give the lock back before they call the opener, while sc_replace keeps it until it
 * returns.
 */
#include "bounces/handoff.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/opener.h"

namespace keldrin::bounces {

namespace {

// Any Unicode white space at either end, read as UTF-8.
std::string_view trim_unicode(std::string_view s) {
  // On a hit, len receives the byte length of the white space that starts at i; on a miss it keeps
  // its old value, so it may be read only after true.
  auto space_at = [](std::string_view t, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return len = 1, true;
    // The white space of Unicode beyond ASCII, as UTF-8 sequences.
    static constexpr std::array<std::string_view, 19> wide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto w : wide)
      if (t.substr(i).starts_with(w)) return len = w.size(), true;
    return false;
  };
  std::size_t len = 0;
  while (!s.empty() && space_at(s, 0, len)) s.remove_prefix(len);
  // The end is trimmed by trying the last one, two and three bytes, the lengths a sequence can
  // have. The match must also reach the end exactly: for " ab", n = 3 lands on the leading space
  // with len 1, and cutting three bytes there would lose the text.
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
      if (space_at(s, s.size() - n, len) && len == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
  }
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Ties the path to the song through the table, so a path that is no row of this song is refused
// before the file manager is asked to show it.
Status check_bounce(db::Connection& c, const std::string& path, std::int64_t song_id) {
  auto n = c.query_int("SELECT COUNT(*) FROM bounces WHERE path=?1 AND song_id=?2", path, song_id);
  if (!n) return fail(n.error());
  if (n->value_or(0) == 0) return fail("not one of this song's bounces");
  return {};
}

// The outer result tells a failed query and the inner one a missing value. The link comes back as
// stored, so callers pass it through soundcloud_url before use.
Result<std::string> song_link(db::Connection& c, std::int64_t song_id) {
  auto link = c.query_text("SELECT soundcloud FROM songs WHERE id=?1", song_id);
  if (!link) return fail(link.error());
  if (!link->has_value()) return fail("no such song");
  return **link;
}

}  // namespace

std::optional<std::string> soundcloud_url(std::string_view text) {
  auto t = trim_unicode(text);
  constexpr std::string_view scheme = "https://";
  if (!t.starts_with(scheme)) return std::nullopt;
  auto rest = t.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  // The host is everything up to the first separator, compared exactly and with case, so a port or
  // a user name in front makes the link fail.
  auto host = rest.substr(0, end);
  bool ours = host == kScWebHost;
  for (std::string_view label : {"www.", "m.", "on.", "artists."})
    ours = ours || (host.starts_with(label) && host.substr(label.size()) == kScWebHost);
  if (!ours) return std::nullopt;
  // The separator and at least one character more: the bare host is no link to anything.
  if (end == std::string_view::npos || rest.size() - end < 2) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> edit_page(std::string_view link) {
  // The query and fragment go first, since a closing slash or a secret segment can only be
  // recognised once it ends the text.
  link = link.substr(0, link.find_first_of("?#"));
  while (link.ends_with('/')) link.remove_suffix(1);
  auto parts = split(link, '/');
  // A private link ends in its secret segment, "s-" and a token.
  if (auto last = parts.back(); last.size() >= 2 && last.starts_with("s-")) parts.pop_back();
  // A track splits into exactly five parts: "https:", "", the host, the user and the track. A
  // user's page has four and "user/sets/name" has six; "user/sets" also has five, which is why the
  // name itself is tested.
  if (parts.size() != 5 || parts[3] == "sets" || parts[4] == "sets") return std::nullopt;
  std::string page;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) page += '/';
    page += parts[i];
  }
  return fmt::format("{}/edit", page);
}

Status sc_upload(Library& lib, std::int64_t song_id, const std::string& path) {
  {
    auto conn = lib.conn.lock();
    if (auto ok = check_bounce(*conn, path, song_id); !ok) return ok;
  }
  // The page opens before the file is shown, so when the browser cannot be started no file manager
  // window appears either.
  if (auto st = opener::open_url(fmt::format("https://{}/upload", kScWebHost)); !st) return st;
  return opener::reveal(path);
}

Status sc_replace(host::App& app, Library& lib, std::int64_t song_id, const std::string& path, bool open) {
  auto conn = lib.conn.lock();
  if (open) {
    auto link = song_link(*conn, song_id);
    if (!link) return fail(link.error());
    auto checked = soundcloud_url(*link);
    auto page = checked ? edit_page(*checked) : std::nullopt;
    if (!page) return fail("Add this song's SoundCloud track link first");
    if (auto ok = check_bounce(*conn, path, song_id); !ok) return ok;
    if (auto st = opener::open_url(*page); !st) return st;
    if (auto st = opener::reveal(path); !st) return st;
  }
  // Written after the checks and both opener calls, so with `open` a failure in any of them leaves
  // the song's recorded path as it was.
  if (auto st = conn->execute("UPDATE songs SET sc_done=?2 WHERE id=?1", song_id, path); !st) return st;
  app.emit("bounces-changed", Json::object());
  return {};
}

Status sc_open(Library& lib, std::int64_t song_id) {
  // Declared outside the block so that the result outlives the lock, which is released before the
  // browser is called.
  Result<std::string> link;
  {
    auto conn = lib.conn.lock();
    link = song_link(*conn, song_id);
  }
  if (!link) return fail(link.error());
  auto checked = soundcloud_url(*link);
  if (!checked) return fail("No SoundCloud link on this song");
  return opener::open_url(*checked);
}

}  // namespace keldrin::bounces
