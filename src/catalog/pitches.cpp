#include "catalog/pitches.h"

#include <algorithm>
#include <array>
#include <optional>

#include "catalog/catalog.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/opener.h"

namespace keldrin::catalog {
namespace {

constexpr std::array<std::string_view, 5> statuses{"todo", "sent", "replied", "signed", "passed"};

// The pointer leads into `fields`, so it holds just while that document lives unchanged. A missing
// key and a non-string value both give null, and update_pitch then skips the field.
const std::string* text_member(const Json& fields, const char* key) {
  auto it = fields.find(key);
  return it != fields.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Result<std::int64_t> catalog_add_pitches(host::App& app, Library& lib, std::int64_t song_id,
                                         std::vector<std::int64_t> contact_ids) {
  auto conn = lib.conn.lock();
  // The schema's UNIQUE pair of song and contact is what OR IGNORE relies on; without it a second
  // row would be added.
  auto insert = conn->prepare(
      "INSERT OR IGNORE INTO cat_pitches(song_id, contact_id, status, updated_at) VALUES(?1, ?2, 'todo', ?3)");
  if (!insert) return fail(es(insert.error()));
  std::int64_t added = 0;
  for (std::int64_t contact : contact_ids) {
    auto r = insert->bind_all(song_id, contact, library::now_ms());
    if (r) r = insert->run();
    // Reset before the check, so the statement is rewound after a failure too; SQLite refuses new
    // bindings on a stepped statement that was not reset.
    insert->reset();
    if (!r) return fail(es(r.error()));
    // An ignored insert changes 0 rows: contacts 4, 4 and 9, with 9 already on the list, give 1 +
    // 0 + 0 = 1.
    added += conn->changes();
  }
  app.emit("catalog-changed", nullptr);
  return added;
}

Status update_pitch(host::App& app, Library& lib, std::int64_t id, const Json& fields,
                    const std::function<std::int64_t()>& clock) {
  auto conn = lib.conn.lock();
  const std::int64_t now = clock();
  if (const std::string* status = text_member(fields, "status")) {
    if (std::find(statuses.begin(), statuses.end(), *status) == statuses.end()) return fail("Unknown status");
    // This read also catches an id that does not exist, for which the UPDATE would succeed while
    // changing nothing.
    auto stored = conn->query_text("SELECT status FROM cat_pitches WHERE id=?1", id);
    if (!stored) return fail(es(stored.error()));
    if (!*stored) return fail(db::no_rows);
    Status r;
    if (*status == "sent" && **stored != "sent")
      r = conn->execute(
          "UPDATE cat_pitches SET status='sent', sent_at=COALESCE(sent_at, ?1), follow_up_at=?2, updated_at=?1 "
          "WHERE id=?3",
          now, now + follow_up_ms, id);
    else if (*status == "todo")
      r = conn->execute(
          "UPDATE cat_pitches SET status='todo', sent_at=NULL, follow_up_at=NULL, updated_at=?1 WHERE id=?2", now, id);
    else
      r = conn->execute("UPDATE cat_pitches SET status=?1, follow_up_at=NULL, updated_at=?2 WHERE id=?3", *status,
                        now, id);
    if (!r) return fail(es(r.error()));
  }
  // Restarts the follow-up period from now and leaves sent_at alone. It runs after the status
  // step, so "sent" and "followed_up" given together pass the status='sent' condition.
  if (auto it = fields.find("followed_up"); it != fields.end() && it->is_boolean() && it->get<bool>()) {
    auto r = conn->execute("UPDATE cat_pitches SET follow_up_at=?1, updated_at=?2 WHERE id=?3 AND status='sent'",
                           now + follow_up_ms, now, id);
    if (!r) return fail(es(r.error()));
  }
  // Trimming comes before the cut, so leading blanks do not use up the 300 characters.
  if (const std::string* subject = text_member(fields, "subject")) {
    auto r = conn->execute("UPDATE cat_pitches SET subject=?1, updated_at=?2 WHERE id=?3",
                           text::cut_chars(text::trim(*subject), 300), now, id);
    if (!r) return fail(es(r.error()));
  }
  if (const std::string* body = text_member(fields, "body")) {
    auto r = conn->execute("UPDATE cat_pitches SET body=?1, updated_at=?2 WHERE id=?3",
                           text::cut_chars(text::trim(*body), 6000), now, id);
    if (!r) return fail(es(r.error()));
  }
  app.emit("catalog-changed", nullptr);
  return {};
}

Status catalog_update_pitch(host::App& app, Library& lib, std::int64_t id, JsonObject fields) {
  return update_pitch(app, lib, id, fields.value, library::now_ms);
}

Status catalog_remove_pitch(host::App& app, Library& lib, std::int64_t id) {
  auto conn = lib.conn.lock();
  if (auto r = conn->execute("DELETE FROM cat_pitches WHERE id=?1", id); !r) return fail(es(r.error()));
  app.emit("catalog-changed", nullptr);
  return {};
}

Result<std::string> catalog_set_link(host::App& app, Library& lib, std::int64_t song_id, std::string link) {
  std::string stored = web_url(link);
  // An empty result is accepted just for a blank link, which clears the column; from any other
  // input it means the link was refused.
  if (stored.empty() && !text::trim(link).empty()) return fail("That link doesn't look right.");
  auto conn = lib.conn.lock();
  if (auto r = conn->execute("UPDATE songs SET pitch_link=?1 WHERE id=?2", stored, song_id); !r) return fail(es(r.error()));
  app.emit("catalog-changed", nullptr);
  return stored;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A plain char may be signed, and a byte such as 0xC3 would then give a negative index into
    // `hex`. As unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> pitch_address(std::string_view email, std::string_view link, std::string_view subject,
                                         std::string_view body, std::string_view mail) {
  if (!email.empty()) {
    if (mail == "mail")
      // The address is encoded as a mailto address must be, so that a "?" or "&" in a stored
      // address cannot add header fields (a Bcc) of its own.
      return "mailto:" + percent_encode(email, "!$'()*+,;:@") + "?subject=" + percent_encode(subject) +
             "&body=" + percent_encode(body);
    return "https://mail.google.com/mail/?view=cm&fs=1&to=" + percent_encode(email) + "&su=" +
           percent_encode(subject) + "&body=" + percent_encode(body);
  }
  if (!link.empty()) return std::string(link);
  return std::nullopt;
}

Result<OJson> catalog_open_pitch(Library& lib, std::int64_t id) {
  std::string email, link, subject, body, mail = "gmail";
  {
    auto conn = lib.conn.lock();
    auto st = conn->prepare(
        "SELECT c.email, c.submit_url, p.subject, p.body FROM cat_pitches p JOIN cat_contacts c ON c.id=p.contact_id "
        "WHERE p.id=?1");
    if (!st) return fail(es(st.error()));
    if (auto b = st->bind(1, id); !b) return fail(es(b.error()));
    auto row = st->step();
    if (!row) return fail(es(row.error()));
    if (!*row) return fail(db::no_rows);
    email = st->text(0), link = st->text(1), subject = st->text(2), body = st->text(3);
    // An unreadable or missing preference is no error: `mail` keeps its default and the web mail
    // page is used.
    if (auto prefs = get_setting(*conn, "catalog_prefs"); prefs && prefs->is_object()) {
      if (auto it = prefs->find("mail"); it != prefs->end() && it->is_string()) mail = it->get<std::string>();
    }
  }
  auto address = pitch_address(email, link, subject, body, mail);
  if (!address) return fail("This contact has no email or submission link.");
  // The mail program takes the mailto address; web pages go through the opener, which hands over
  // http and https only, so a stored link can never name a local program or read as an option.
  Status started = address->starts_with("mailto:") ? process::spawn_detached({"xdg-open", *address})
                                                   : opener::open_url(*address);
  if (!started) return fail("Couldn't open it: " + started.error());
  return OJson{{"via", email.empty() ? "form" : "email"}};
}

}  // namespace keldrin::catalog
