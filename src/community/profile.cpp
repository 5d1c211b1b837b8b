// The member's own profile: the handle and links in their stored form, the save with the current
// stats, the picture and banner upload, and opening a profile's link.
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "community/community.h"
#include "core/base64.h"
#include "core/text.h"
#include "game/state.h"
#include "platform/opener.h"

namespace keldrin::community {
namespace {

// The link names a profile can hold; `clean_links` drops a link under another name.
constexpr std::array<const char*, 9> kLinkKeys = {"website", "soundcloud", "spotify",  "apple_music", "youtube",
                                                  "instagram", "tiktok",  "bandcamp", "beatport"};
// Fields stored just as the caller sent them. Links and handle are cleaned separately and the
// stats come from the local summary, so a stat sent by the caller is ignored.
constexpr std::array<const char*, 9> kCopied = {"display_name", "bio",       "genres",      "is_public",       "hide",
                                                "open_to_collab", "looking_for", "city", "top_achievements"};

// Tests Unicode white space, so a no-break space inside a link counts as well; malformed bytes are
// passed over.
bool has_space(std::string_view s) {
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(s.size()); i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
  }
  return false;
}

// Requires a dot and only ASCII letters, digits, "-" and ".". A port or a user name in front of
// the host is therefore refused: "example.com:8080" fails on the colon.
bool plain_host(std::string_view host) {
  if (host.empty() || host.find('.') == std::string_view::npos) return false;
  for (unsigned char c : host)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.') return false;
  return true;
}

std::optional<std::string> clean_link(std::string_view raw) {
  std::string s = text::trim(raw);
  if (s.empty() || has_space(s) || s.size() > 280) return std::nullopt;
  std::string url;
  if (s.starts_with("http://")) {
    url = "https://" + s.substr(7);
  } else if (s.starts_with("https://")) {
    url = s;
  } else {
    std::string_view rest = s;
    while (rest.starts_with("//")) rest.remove_prefix(2);
    url = "https://" + std::string(rest);
  }
  std::string_view after = std::string_view(url).substr(8);
  if (!plain_host(after.substr(0, after.find_first_of("/?#")))) return std::nullopt;
  return url;
}

}  // namespace

// Turns a typed handle into its stored form: " @@Ann-Lee_1 " gives "annlee_1". Lookups use it as
// well as the save, so changing the rule here would stop typed handles from matching stored ones.
// The result has at most 20 characters and may be empty.
std::string clean_handle(std::string_view typed) {
  std::string rest = text::trim(typed);
  std::size_t at = rest.find_first_not_of('@');
  rest = at == std::string::npos ? std::string() : rest.substr(at);
  std::string low;
  // The root locale keeps the result the same on each machine. Under Turkish rules "I" would
  // become a dotless letter, which the ASCII test below would then drop.
  icu::UnicodeString::fromUTF8(rest).toLower(icu::Locale::getRoot()).toUTF8String(low);
  std::string out;
  for (unsigned char c : low) {
    if (out.size() == 20) break;
    if ((c < 0x80 && std::isalnum(c)) || c == '_') out += static_cast<char>(c);
  }
  return out;
}

// A link that can't be cleaned is left out without an error, and input that is not an object gives
// an empty object.
Json clean_links(const Json& links) {
  Json out = Json::object();
  if (!links.is_object()) return out;
  for (const char* key : kLinkKeys) {
    auto it = links.find(key);
    if (it == links.end() || !it->is_string()) continue;
    if (auto url = clean_link(it->get_ref<const std::string&>())) out[key] = *url;
  }
  return out;
}

Result<Json> community_save_profile(host::App& app, Library& lib, JsonObject fields_arg) {
  const Json& fields = fields_arg.value;
  Json summary;
  {
    // The lock ends with this block, before the requests and before `sync`, which takes `RUN`
    // first and then this same lock.
    auto conn = lib.conn.lock();
    summary = game::community_summary(*conn, 1);
  }
  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  if (!in) return fail(std::string(kSignInFirst));

  Json record = {{"id", in->user_id}};
  // Only fields that were sent enter the record, so the merge below leaves the stored values of
  // the others alone.
  for (const char* key : kCopied)
    if (fields.contains(key)) record[key] = fields[key];
  if (fields.contains("links")) record["links"] = clean_links(fields["links"]);
  if (auto it = fields.find("handle"); it != fields.end() && it->is_string()) {
    std::string handle = clean_handle(it->get_ref<const std::string&>());
    // The length is tested after cleaning: "@a-b" becomes "ab" and is refused. A save without a
    // handle skips the test.
    if (handle.size() < 3) return fail("Your handle needs at least 3 letters or numbers");
    record["handle"] = handle;
  }
  // The stats must be in the record before `apply_hide` runs, because it blanks only keys that are
  // already there.
  for (const char* key : kStatKeys) record[key] = summary.value(key, Json(nullptr));
  apply_hide(record, fields.value("hide", Json(nullptr)));

  // The first save creates the row and later ones merge into it by id. The representation asked
  // for is the stored row that this call answers with.
  auto saved = rest("POST", "profiles?on_conflict=id", Json::array({record}),
                    "resolution=merge-duplicates,return=representation");
  if (!saved) {
    const std::string& e = saved.error();
    if (e.find("profiles_handle_key") != std::string::npos || e.find("duplicate key") != std::string::npos)
      return fail("That handle is taken. Try another one.");
    if (e.find("handle_check") != std::string::npos) return fail("Handles are 3 to 20 lowercase letters, numbers or _");
    return fail(e);
  }
  // The profile shows the new stats at once; what comes of the sync is the next run's business.
  (void)sync(app);
  app.emit("community-changed", Json::object());
  return saved->is_array() && !saved->empty() ? (*saved)[0] : Json(nullptr);
}

Result<Json> community_set_image(std::string kind, std::string data_url) {
  // Checked first because `kind` becomes part of both the object's path and the column name, as in
  // "avatar_url".
  if (kind != "avatar" && kind != "banner") return fail("unknown image");
  auto t = token();
  if (!t) return fail(t.error());
  const auto* in = std::get_if<SignedIn>(&*t);
  if (!in) return fail(std::string(kSignInFirst));
  auto comma = data_url.find(',');
  if (comma == std::string::npos) return fail("not an image");
  // Only the text after the first comma is decoded. The type named before it is not read, and the
  // upload is sent as JPEG whatever it says.
  auto bytes = base64::decode(std::string_view(data_url).substr(comma + 1));
  if (!bytes) return fail(es(bytes.error()));

  const Backend b = backend();
  const std::string object = fmt::format("{}/{}.jpg", http::url_encode(in->user_id), kind);
  auto client = http();
  if (!client) return fail(client.error());
  http::Request req{
      .method = "POST",
      .path = fmt::format("{}/storage/v1/object/profile-images/{}", b.base, object),
      .query = {},
      .headers = {{"apikey", b.key}, {"Authorization", "Bearer " + in->access}, {"x-upsert", "true"}},
      // The content type goes last, after the headers above.
      .body = http::Raw{"image/jpeg", std::move(*bytes)},
      .max_body = kMaxBody,
      .follow_redirects = false,
      .keep_status = true,
  };
  auto res = client->send(req);
  if (!res) return fail(es(res.error()));
  if (!res->ok()) return fail(err_text(res->status, res->body));

  // A new picture overwrites the old one under the same path, so the seconds in "v" change the
  // address and a cached copy of the old picture is not shown for it.
  const std::string address = fmt::format("{}/storage/v1/object/public/profile-images/{}?v={}", b.base, object,
                                          library::now_ms() / 1000);
  if (auto r = rest("PATCH", "profiles?id=" + eq_id(in->user_id), Json{{kind + "_url", address}}); !r)
    return fail(r.error());
  return Json(address);
}

Result<Json> community_open_link(std::string url) {
  const Json cleaned = clean_links(Json{{"website", url}});
  if (url.size() < 8 || !url.starts_with("https://") || !cleaned.contains("website") || cleaned["website"] != url)
    return fail("That link can't be opened");
  if (auto st = opener::open_url(url); !st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace keldrin::community
