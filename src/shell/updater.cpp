/*
 * Finds out whether the feed offers a newer build and fetches it. Updater::obtain comes first: it
 * parses the key and the running version, so a bad setting fails before any request. check() then
 * fetches the manifest and hands it to read_manifest, which compares versions and fills an Update.
 * download() takes that Update and gives out the archive only when its signature holds and names
 * the same version. Text that does not parse ends as an empty optional or a failed Result.
 */
#include "shell/updater.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/base64.h"

namespace keldrin::updates {
namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // These are views into the text given to parse_version, so a Version must not outlive that text.
  // An empty list means a plain release.
  std::vector<std::string_view> pre;  // build metadata plays no part in precedence
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros ("0" passes, "01" does not) and values that overflow 64 bits, which
// from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one piece and keeps empty ones: "1..2" becomes "1", "", "2". The callers rely on
// that to refuse stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The build metadata is cut off first because it may hold a hyphen of its own. The first hyphen
// left then starts the pre-release: "1.2.3-rc-1.2+b-7" gives the core 1.2.3 and the identifiers
// "rc-1" and "2".
std::optional<Version> parse_version(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!identifier(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    // An all-digit identifier must also pass number(); compare_versions relies on this when it
    // dereferences the result unchecked.
    for (auto id : v.pre)
      if (!identifier(id) || (all_digits(id) && !number(id))) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int three_way(auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; }

// "HH" / "MM" etc.: exactly n digits.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  // The length test has to come first, since substr throws when its start lies past the end.
  if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
  int v = 0;
  std::from_chars(s.data() + at, s.data() + at + n, v);
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text), b = parse_version(b_text);
  if (!a || !b) return std::nullopt;
  // Tuples compare left to right, so minor counts only when major is equal, and patch only when
  // both are.
  if (int c = three_way(std::tie(a->major, a->minor, a->patch), std::tie(b->major, b->minor, b->patch)))
    return c;
  // A pre-release ranks below its release.
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty() ? 1 : -1;
  // The first identifier that differs decides.
  for (size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
    auto x = a->pre[i], y = b->pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    // Two numeric identifiers compare by value, so rc.9 ranks below rc.10, which text order would
    // reverse. A numeric one ranks below a textual one, and two textual ones compare by character.
    int c = nx && ny ? three_way(*number(x), *number(y)) : nx != ny ? (nx ? -1 : 1) : three_way(x, y);
    if (c) return c;
  }
  // With all shared identifiers equal, the longer list wins: 1.0.0-rc ranks below 1.0.0-rc.1.
  return three_way(a->pre.size(), b->pre.size());
}

std::optional<std::string> display_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The separators are indexed only after all six numbers were found, which proves that the text
  // has at least 19 characters.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. The leap test adds one day to February, so
  // 2024-02-29 passes and 2023-02-29 does not. A seconds value of 60 is refused too.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] + (*month == 2 && leap(*year)) ||
      *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  size_t at = 19;
  // The fraction is written over the left end of nine zeros, then trailing zeros are dropped down
  // to one digit: ".250" ends as "25", and no fraction at all as "0". A lone dot or more than nine
  // digits is refused.
  std::string nanos = "000000000";
  if (at < s.size() && s[at] == '.') {
    size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    size_t n = end - at - 1;
    if (n == 0 || n > 9) return std::nullopt;
    nanos.replace(0, n, s.substr(at + 1, n));
    at = end;
  }
  while (nanos.size() > 1 && nanos.back() == '0') nanos.pop_back();
  std::string offset;
  std::string_view zone = s.substr(std::min(at, s.size()));
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else {
    auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    // The size test runs first, which keeps the indexing in range and also refuses a missing zone
    // or text after it.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !oh || !om || *oh > 23 ||
        *om > 59)
      return std::nullopt;
    // An offset of zero is written with "+" whatever sign the feed used.
    char sign = zone[0] == '-' && (*oh || *om) ? '-' : '+';
    offset = fmt::format("{}{:02}:{:02}:00", sign, *oh, *om);
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute, *second,
                     nanos, offset);
}

// There are three outcomes: an error for a malformed manifest, an empty success when there is
// nothing to offer, and a filled Update.
Result<std::optional<Update>> read_manifest(const Json& m, std::string_view current_version,
                                            std::string_view target_name) {
  const std::string target(target_name);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return fail("the update manifest has no version");
  Update u;
  u.version = m["version"].get<std::string>();
  auto order = compare_versions(u.version, current_version);
  if (!order)
    return fail(fmt::format("the update manifest's version {} is not a semantic version", u.version));
  // This returns before the platforms are looked at, so a faulty entry in a release that is not
  // newer raises no error.
  if (*order <= 0) return std::optional<Update>();
  // A newer version without an archive for this platform is not an offer for us.
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object() || !platforms->contains(target))
    return std::optional<Update>();
  const Json& p = (*platforms)[target];
  if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
      !p["signature"].is_string())
    return fail(fmt::format("the update manifest's entry for {} needs a url and a signature", target));
  u.url = p["url"].get<std::string>();
  // The manifest carries the signature text wrapped in Base64; download() needs the unwrapped
  // form.
  auto sig = base64::decode(p["signature"].get<std::string>());
  if (!sig) return fail("the update manifest's signature is not Base64 text");
  u.signature = std::move(*sig);
  if (auto n = m.find("notes"); n != m.end() && n->is_string()) u.notes = n->get<std::string>();
  // Notes and date are optional. A date that display_date cannot parse stays empty and the offer
  // still stands.
  if (auto d = m.find("date"); d != m.end() && d->is_string()) u.date = display_date(d->get<std::string>());
  return std::optional<Update>(std::move(u));
}

Result<Updater> Updater::obtain(FeedSettings settings) {
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return fail(fmt::format("the update public key is unusable: {}", key.error()));
  // Comparing the version with itself only tests that it parses. After this, a missing order in
  // read_manifest can be blamed on the manifest's version.
  if (!compare_versions(settings.current_version, settings.current_version))
    return fail(fmt::format("the running version {} is not a semantic version", settings.current_version));
  return Updater(std::move(settings), std::move(*key));
}

std::optional<std::string> signed_version(std::string_view comment) {
  // The first matching field wins, and 8 is the length of "version:".
  for (auto field : split(comment, '\t'))
    if (field.starts_with("version:")) return std::string(field.substr(8));
  return std::nullopt;
}

// The scheme is matched as written, in lower case. The first argument serves only to name the
// address in the error.
Status Updater::usable_address(std::string_view what, const std::string& url) const {
  if (url.starts_with("https://") || (settings_.allow_http && url.starts_with("http://"))) return {};
  return fail(fmt::format("the {} is not an https address: {}", what, url));
}

Result<std::optional<Update>> Updater::check() const {
  if (auto ok = usable_address("update feed", settings_.endpoint); !ok) return fail(ok.error());
  http::Request req{.method = "GET", .path = settings_.endpoint, .query = {}, .headers = {}, .body = {}};
  req.https_only = !settings_.allow_http;
  // At most 1 MiB is accepted for the manifest, far below the archive's own limit.
  req.max_body = 1u << 20;
  // This client has the short check timeout; download() uses the one with the long timeout.
  auto res = check_client_.send(req);
  if (!res) return fail(res.error());
  if (!res->ok()) return fail(fmt::format("the update feed answered with status {}", res->status));
  auto manifest = res->json();
  if (!manifest) return fail(manifest.error());
  return read_manifest(*manifest, settings_.current_version, settings_.target);
}

Result<std::string> Updater::download(const Update& update) const {
  if (!update.url.starts_with("https://") && !update.url.starts_with("http://"))
    return fail(fmt::format("the update address is not a web address: {}", update.url));
  if (auto ok = usable_address("update address", update.url); !ok) return fail(ok.error());
  http::Request req{.method = "GET", .path = update.url, .query = {}, .headers = {}, .body = {}};
  req.max_body = settings_.max_archive;
  // The body is wanted exactly as sent, because the signature is checked against those bytes.
  req.decode = false;
  req.https_only = !settings_.allow_http;
  auto res = client_.send(req);
  if (!res) return fail(res.error());
  if (!res->ok()) return fail(fmt::format("the download answered with status {}", res->status));
  // The signature is over the archive as published; an encoded body is not that file.
  if (auto enc = res->header("content-encoding"); enc && *enc != "identity")
    return fail(fmt::format("the download arrived encoded ({})", *enc));
  auto comment = minisign::verify(key_, res->body, update.signature);
  if (!comment) return fail(comment.error());
  auto version = signed_version(*comment);
  if (!version) return fail("the signature names no version");
  // The versions must match as text, not just in precedence: "1.2.0+a" and "1.2.0" rank equal but
  // are refused here.
  if (*version != update.version)
    return fail(fmt::format("the signed version {} is not the offered version {}", *version, update.version));
  return std::move(res->body);
}

}  // namespace keldrin::updates
