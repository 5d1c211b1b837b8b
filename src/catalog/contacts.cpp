/*
 * Stores contacts in `cat_contacts` from a single form record, a batch of JSON rows or a pasted
 * list, and flips their archived flag. JSON input is cleaned by `read_contact` and pasted lines by
 * `read_paste_line`; both lean on the same kind, address and link normalisers. The two bulk paths
 * prepare a twin query and an insert once, then run them row by row through `once`, so a row
 * stored early in a call is a twin for later ones. Saving and adding release the lock at the end
 * of an inner block, before `share_in_background` is called.
 */
#include "catalog/contacts.h"

#include <optional>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/paste.h"
#include "catalog/share.h"
#include "core/json_member.h"
#include "core/text.h"

namespace keldrin::catalog {
namespace {

constexpr std::size_t max_rows = 1000;
constexpr std::size_t max_lines = 2000;

constexpr const char* insert_contact =
    "INSERT INTO cat_contacts(name, kind, email, submit_url, genres, notes, created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// A member of a contact record: anything but a JSON string counts as the empty text.
std::string_view member(const Json& record, const char* key) {
  // The answer views the string inside `record`, so the record must outlive it.
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// Trimming comes first, so leading white space uses up none of the `n` characters.
std::string trimmed_cut(std::string_view s, std::size_t n) { return text::cut_chars(text::trim(s), n); }

// An empty `email` or `link` means the value was either absent or turned down by its normaliser.
struct Contact {
  std::string name, kind, email, link, genres, notes;
};

Contact read_contact(const Json& record) {
  return {trimmed_cut(member(record, "name"), 120),
          kind_of(member(record, "kind")),
          email_ok(member(record, "email")),
          web_url(member(record, "submit_url")),
          trimmed_cut(member(record, "genres"), 200),
          trimmed_cut(member(record, "notes"), 2000)};
}

// Runs a prepared statement with these values and answers whether it found a row. It is reset at
// once: a statement left open would hold back the commit of every write after it.
template <class... A>
Result<bool> once(db::Statement& st, const A&... args) {
  // A failed bind skips the step but still reaches the reset; the outcome is held in `r`
  // beforehand.
  auto b = st.bind_all(args...);
  auto r = b ? st.step() : Result<bool>(fail(b.error()));
  st.reset();
  if (!r) return fail(es(r.error()));
  return *r;
}

}  // namespace

Result<std::int64_t> catalog_save_contact(host::App& app, Library& lib, JsonObject contact) {
  const Json& rec = contact.value;
  Contact c = read_contact(rec);
  if (c.name.empty()) return fail("Give the contact a name.");
  // Text in the raw member with nothing left after cleaning means the normaliser refused it, which
  // is told apart here from a field left blank.
  if (!text::trim(member(rec, "email")).empty() && c.email.empty()) return fail("That email doesn't look right.");
  if (!text::trim(member(rec, "submit_url")).empty() && c.link.empty())
    return fail("That submission link doesn't look right.");
  if (c.email.empty() && c.link.empty()) return fail("Add an email or a submission link, so there's a way to send it.");

  std::int64_t id = 0;
  {
    auto conn = lib.conn.lock();
    // The update leaves `created_at` and `archived` as they were.
    if (auto given = int64_member(rec, "id")) {
      id = *given;
      auto r = conn->execute(
          "UPDATE cat_contacts SET name=?1, kind=?2, email=?3, submit_url=?4, genres=?5, notes=?6 WHERE id=?7", c.name,
          c.kind, c.email, c.link, c.genres, c.notes, id);
      if (!r) return fail(es(r.error()));
    } else {
      auto r = conn->execute(insert_contact, c.name, c.kind, c.email, c.link, c.genres, c.notes, library::now_ms());
      if (!r) return fail(es(r.error()));
      // Read while the lock is still held, so no other insert on this connection can change it
      // first.
      id = conn->last_insert_rowid();
    }
    app.emit("catalog-changed", nullptr);
  }
  share_in_background(app);
  return id;
}

Result<OJson> catalog_add_contacts(host::App& app, Library& lib, std::vector<JsonObject> rows) {
  std::int64_t added = 0, skipped = 0;
  {
    auto conn = lib.conn.lock();
    auto twin = conn->prepare(
        "SELECT 1 FROM cat_contacts WHERE (?1 <> '' AND email = ?1 COLLATE NOCASE) OR (?2 <> '' AND submit_url = ?2) "
        "LIMIT 1");
    if (!twin) return fail(es(twin.error()));
    auto insert = conn->prepare(insert_contact);
    if (!insert) return fail(es(insert.error()));
    // Rows past the limit enter neither count: 1200 rows give `added` plus `skipped` of 1000.
    if (rows.size() > max_rows) rows.resize(max_rows);
    for (const auto& row : rows) {
      Contact c = read_contact(row.value);
      // Unlike the form, a refused address beside a good link is no obstacle: the row goes in with
      // an empty email.
      if (c.name.empty() || (c.email.empty() && c.link.empty())) {
        ++skipped;
        continue;
      }
      auto found = once(*twin, c.email, c.link);
      if (!found) return fail(found.error());
      if (*found) {
        ++skipped;
        continue;
      }
      auto r = once(*insert, c.name, c.kind, c.email, c.link, c.genres, c.notes, library::now_ms());
      if (!r) return fail(r.error());
      ++added;
    }
    app.emit("catalog-changed", nullptr);
  }
  if (added > 0) share_in_background(app);
  return OJson{{"added", added}, {"skipped", skipped}};
}

Result<OJson> catalog_import_contacts(host::App& app, Library& lib, std::string text) {
  std::int64_t added = 0;
  OJson skipped = OJson::array();
  {
    auto conn = lib.conn.lock();
    // Only non-empty values make a twin: an empty address or link says nothing about the contact.
    auto twin = conn->prepare(
        "SELECT 1 FROM cat_contacts WHERE name = ?1 COLLATE NOCASE AND ((?2 <> '' AND email = ?2) OR "
        "(?3 <> '' AND submit_url = ?3)) LIMIT 1");
    if (!twin) return fail(es(twin.error()));
    auto insert = conn->prepare(
        "INSERT INTO cat_contacts(name, kind, email, submit_url, genres, created_at) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!insert) return fail(es(insert.error()));
    // The lines view `text`, and blank ones count towards the limit.
    for (std::string_view raw : paste_lines(text, max_lines)) {
      const std::string line = text::trim(raw);
      if (line.empty()) continue;
      auto read = read_paste_line(line);
      if (!read) continue;
      // "Ann, demo" ends up here: "demo" is read as the kind, leaving neither address nor link.
      if (read->name.empty() || (read->email.empty() && read->link.empty())) {
        skipped.push_back(text::cut_chars(line, 80));
        continue;
      }
      auto found = once(*twin, read->name, read->email, read->link);
      if (!found) return fail(found.error());
      // Twins are passed over without a trace, since `skipped` lists unreadable lines.
      if (*found) continue;
      auto r = once(*insert, read->name, read->kind, read->email, read->link, read->genres, library::now_ms());
      if (!r) return fail(r.error());
      ++added;
    }
    app.emit("catalog-changed", nullptr);
  }
  if (added > 0) share_in_background(app);
  return OJson{{"added", added}, {"skipped", std::move(skipped)}};
}

Status catalog_archive_contact(host::App& app, Library& lib, std::int64_t id, bool archived) {
  auto conn = lib.conn.lock();
  auto r = conn->execute("UPDATE cat_contacts SET archived=?1 WHERE id=?2", archived ? 1 : 0, id);
  if (!r) return fail(es(r.error()));
  app.emit("catalog-changed", nullptr);
  return {};
}

}  // namespace keldrin::catalog
