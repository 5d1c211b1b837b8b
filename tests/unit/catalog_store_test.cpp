/*
 * Checks the catalog's storage and text rules against a real SQLite database and against tables of
 * inputs with their expected results. The migration tests open a library or a bare connection in a
 * temporary folder and look at the schema and rows left behind. The text tests call the
 * normalisers for contact kind, e-mail and web address directly, with inputs just inside and just
 * outside each limit. The preference tests put a settings row in place, run the command through
 * the shared command table and read the row back as raw text, so that key order and dropped fields
 * count too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "command_fixture.h"
#include "core/text.h"
#include "library/library.h"
#include "test_util.h"

using namespace keldrin;

namespace {

// The count is in copies, not bytes: 97 copies of "é" make 194 bytes, which the length-limit cases
// below rely on.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Answers -1 for a failed or empty query, a value no caller expects, so a broken read cannot pass
// for a count. 0 means the column was never added.
std::int64_t pitch_link_columns(db::Connection& c) {
  auto r = c.query_int("SELECT count(*) FROM pragma_table_info('songs') WHERE name='pitch_link'");
  EXPECT_TRUE(r) << r.error();
  return r && *r ? **r : -1;
}

}  // namespace

TEST(CatalogMigrate, SecondStartKeepsTablesAndOneColumn) {
  TempDir dir;
  // The lock guard and the library handle end with each pass, so the second pass really reopens a
  // folder that already holds data.
  for (int start = 0; start < 2; ++start) {
    auto lib = Library::open(dir / "data");
    ASSERT_TRUE(lib) << lib.error();
    auto c = (*lib)->conn.lock();
    if (start == 0) {
      // Rows go in on the first start alone. Finding one pitch on the second start then shows that
      // the tables were kept, not dropped and created anew.
      ASSERT_TRUE(c->exec("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'a', '/a', 'a', 1)"));
      ASSERT_TRUE(c->exec("INSERT INTO cat_contacts(id, name, created_at) VALUES(1, 'c', 1)"));
      ASSERT_TRUE(c->exec("INSERT INTO cat_pitches(song_id, contact_id, updated_at) VALUES(1, 1, 1)"));
    }
    EXPECT_EQ(pitch_link_columns(*c), 1);
    auto sql = c->query_text("SELECT sql FROM sqlite_schema WHERE name='cat_pitches'");
    // Two layers are checked: the query may fail, and a query that works may still find no row.
    ASSERT_TRUE(sql && *sql);
    EXPECT_NE((*sql)->find("UNIQUE(song_id, contact_id)"), std::string::npos);
    EXPECT_NE((*sql)->find("ON DELETE CASCADE"), std::string::npos);
    EXPECT_EQ(c->query_int("SELECT count(*) FROM cat_pitches")->value_or(-1), 1);
    EXPECT_EQ(c->query_text("SELECT pitch_link FROM songs WHERE id=1")->value_or("?"), "");
  }
}

TEST(CatalogMigrate, PairIsUniqueAndContactRemovalCascades) {
  TempDir dir;
  auto lib = Library::open(dir / "data");
  ASSERT_TRUE(lib) << lib.error();
  auto c = (*lib)->conn.lock();
  // SQLite enforces foreign keys per connection, so the cascade below depends on this setting
  // being on for this very connection.
  ASSERT_TRUE(c->exec("PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(c->exec("INSERT INTO cat_contacts(id, name, created_at) VALUES(1, 'c', 1)"));
  // No song 5 exists, yet the insert must pass with enforcement on: a pitch is tied by foreign key
  // to its contact, not to its song.
  ASSERT_TRUE(c->exec("INSERT INTO cat_pitches(song_id, contact_id, updated_at) VALUES(5, 1, 1)"));
  // Differs from the stored row in updated_at alone, so the refusal can come from nothing but the
  // repeated pair (5, 1).
  EXPECT_FALSE(c->exec("INSERT INTO cat_pitches(song_id, contact_id, updated_at) VALUES(5, 1, 2)"));
  ASSERT_TRUE(c->exec("DELETE FROM cat_contacts WHERE id=1"));
  EXPECT_EQ(c->query_int("SELECT count(*) FROM cat_pitches")->value_or(-1), 0);
}

TEST(CatalogMigrate, ExistingColumnIsNotAddedAgainAndMissingSongsFails) {
  TempDir dir;
  auto c = db::Connection::open(dir / "x.db");
  ASSERT_TRUE(c) << c.error();
  // This connection was opened without the library, so there is no songs table to extend, and
  // SQLite's own message has to reach the caller.
  auto missing = catalog::migrate(*c);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no such table"), std::string::npos) << missing.error();

  // The column is already here before the first migration. SQLite refuses to add a column twice,
  // so both calls below succeed only if the migration looks before it adds.
  ASSERT_TRUE(c->exec("CREATE TABLE songs(id INTEGER PRIMARY KEY, pitch_link TEXT NOT NULL DEFAULT '')"));
  ASSERT_TRUE(catalog::migrate(*c));
  ASSERT_TRUE(catalog::migrate(*c));
  EXPECT_EQ(pitch_link_columns(*c), 1);
}

TEST(CatalogText, CutCharsKeepsWholeCharactersAndTrailingSpace) {
  // n counts characters, not bytes: "a😀b" cut to 2 keeps five bytes. A stray byte such as \xff
  // counts as one character and is kept as it is.
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},   {"abc", 5, "abc"},         {"ab ", 3, "ab "},     {"a b", 2, "a "},
      {"éé", 1, "é"},     {"a😀b", 2, "a😀"},       {"", 3, ""},           {"abc", 0, ""},
      {"\xffz", 1, "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::cut_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(CatalogNorm, KindOf) {
  // Outer white space, Unicode spaces included, and letter case are ignored, but the match is
  // otherwise exact: "LABELS" is known while "blogs" is not, and a doubled inner space already
  // gives "other".
  std::pair<std::string, std::string> cases[] = {
      {" YouTube Channel ", "youtube"}, {"LABELS", "label"}, {"SPOTIFY", "curator"}, {"yt", "youtube"},
      {"\u00a0Playlist\u2003", "curator"}, {"Blog", "blog"}, {"PERSON", "person"}, {"other", "other"},
      {"blogs", "other"}, {"curators", "other"}, {"", "other"}, {"youtube  channel", "other"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(catalog::kind_of(in), out) << in;
}

TEST(CatalogNorm, EmailOk) {
  // The limit is in bytes and applies after trimming: 200 bytes pass even with spaces around them,
  // and one more "x" makes 201 and gives an empty answer. Otherwise the check is loose: one @ with
  // a dot somewhere after it and no white space inside, so "@x.y" passes.
  std::string e200 = repeat("é", 97) + "@ex.io";  // 194 + 6 bytes
  ASSERT_EQ(e200.size(), 200u);
  std::pair<std::string, std::string> cases[] = {
      {" A.B@Ex.io ", "A.B@Ex.io"},
      {"@x.y", "@x.y"},
      {"a@b.", "a@b."},
      {"a@@b.c", ""},
      {"ab.c", ""},
      {"a b@c.d", ""},
      {"a\u00a0b@c.d", ""},
      {"a\tb@c.d", ""},
      {"a.b@c", ""},
      {"a@bc", ""},
      {"", ""},
      {e200, e200},
      {"\u2003" + e200 + " ", e200},
      {"x" + e200, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(catalog::email_ok(in), out) << in;
}

namespace keldrin::testing {

class CatalogPrefsTest : public CommandTest {
 protected:
  std::optional<std::string> stored() {
    auto c = lib->conn.lock();
    auto r = c->query_text("SELECT value FROM settings WHERE key='catalog_prefs'");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // Deleting first lets an empty optional stand for "no row at all", which is a different starting
  // point from a row holding an empty object.
  void store(const std::optional<std::string>& v) {
    auto c = lib->conn.lock();
    ASSERT_TRUE(c->exec("DELETE FROM settings WHERE key='catalog_prefs'"));
    if (v) {
      ASSERT_TRUE(c->execute("INSERT INTO settings(key, value) VALUES('catalog_prefs', ?1)", *v));
    }
  }
};

TEST_F(CatalogPrefsTest, MergesIntoStoredRow) {
  const std::string e400 = repeat("é", 400);
  // Stored keys survive even when unknown, while unknown keys in the request are dropped. A mail
  // value other than "mail" becomes "gmail", a text of the wrong type becomes empty, and a stored
  // row that is no JSON object counts as empty. The last case shows that trimming precedes the
  // cut: without its leading space, 199 "a" and one "é" fill the 200 characters exactly.
  struct Case {
    std::optional<std::string> before;
    Json prefs;
    std::string after;
  } cases[] = {
      {std::nullopt, {{"mail", "Mail"}, {"subject", 5}, {"share", true}}, R"({"mail":"gmail","subject":""})"},
      {R"({"share":true,"x":1})", {{"signoff", repeat("é", 500)}},
       R"({"share":true,"signoff":")" + e400 + R"(","x":1})"},
      {"not json", {{"mail", "mail"}}, R"({"mail":"mail"})"},
      {R"({"a":1})", Json::object(), R"({"a":1})"},
      {std::nullopt, Json::object(), "{}"},
      {"[1,2]", {{"subject", "  Hi \u00a0"}}, R"({"subject":"Hi"})"},
      {R"({"mail":"mail","share":false})", {{"mail", 1}, {"share", true}, {"signoff", nullptr}},
       R"({"mail":"gmail","share":false,"signoff":""})"},
      {std::nullopt, {{"subject", " " + repeat("a", 199) + "é  b"}}, R"({"subject":")" + repeat("a", 199) + R"(é"})"},
  };
  for (const auto& c : cases) {
    store(c.before);
    EXPECT_TRUE(ok("catalog_set_prefs", {{"prefs", c.prefs}}).is_null());
    EXPECT_EQ(stored().value_or("<none>"), c.after) << c.prefs.dump();
  }
}

TEST_F(CatalogPrefsTest, NonObjectIsRefusedBeforeTheRowIsTouched) {
  store(R"({"a":1})");
  // The stored row is compared once, after an array, a text, a null and a missing argument have
  // each been refused.
  for (Json bad : {Json::array({1}), Json("x"), Json(nullptr)}) EXPECT_FALSE(error("catalog_set_prefs", {{"prefs", bad}}).empty());
  EXPECT_FALSE(error("catalog_set_prefs").empty());
  EXPECT_EQ(stored().value_or("<none>"), R"({"a":1})");
}

TEST_F(CatalogPrefsTest, WriteFailureAnswersTheDatabaseText) {
  store(R"({"a":1})");
  // The trigger fires on UPDATE, so the row stored above is needed for the write to meet it. The
  // raised text must come back without any prefix.
  sql("CREATE TRIGGER no_prefs BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
  EXPECT_EQ(error("catalog_set_prefs", {{"prefs", {{"mail", "mail"}}}}), "settings are read-only");
  EXPECT_EQ(stored().value_or("<none>"), R"({"a":1})");
}

}  // namespace keldrin::testing

// Verdicts as this machine's Node `new URL()` gives them for the same texts.
TEST(CatalogNorm, WebUrlHostAsBrowsersParseIt) {
  std::pair<std::string, bool> cases[] = {
      {"example.com/form", true},    {"nodot", false},          {"localhost", false},
      {"[::1]", false},              {"x.com:99999", false},    {"x.com:65535", true},
      {"javascript:alert(1)", false}, {"exa mple.com", false},  {"1.2.3.4.5", false},
      {"0x7f000001", true},          {"bücher.de", true},       {"-a-.com", true},
      {"x.com\\@evil.com", true},    {"a@b.com", true},         {"@x.com", true},
      {"x.com@", false},             {"x.com:", true},          {"x.com:8a", false},
      {"a..b", true},                {"x.com.", true},          {"a.1", false},
      {"a.0x", false},               {"1.2.3.256", false},      {"256.1", false},
      {"0x100000000", false},        {"x%2ecom", true},         {"x%zz.com", false},
      {"x%00.com", false},           {"xn--a.com", false},      {"xn--bcher-kva.de", true},
      {"a_b.com", true},             {"a*b.com", true},         {"a<b.com", false},
      {"a^b.com", false},            {"ß.de", true},            {"a\u200db.com", false},
      {"x.com?q=1", true},           {"x.com#a", true},         {"..", true},
      {"%2e", true},                 {"0x", true},              {"09.1.2.3", false},
      {"08", false},                 {"a.09", false},           {"x.com:0000080", true},
      {"user:pw@x.com:80/p", true},  {"ＡＢ.com", true},        {"a．b", true},
      {"a\t.b", true},               {"x.com\x01", true},
  };
  // An accepted text comes back as typed behind the scheme, not in the parsed or normalised form.
  for (const auto& [in, ok] : cases) EXPECT_EQ(catalog::web_url(in), ok ? "https://" + in : "") << in;

  std::pair<std::string, std::string> kept[] = {
      {"  http://x.y  ", "http://x.y"},
      {"https://a.b/c", "https://a.b/c"},
      {"HTTP://x.com", ""},
      {"http://", ""},
      {"http:///x.com", "http:///x.com"},
      {"http://[::ffff:1.2.3.4]", ""},
      {"", ""},
      {" \u00a0 ", ""},
  };
  for (const auto& [in, out] : kept) EXPECT_EQ(catalog::web_url(in), out) << in;

  std::string long_url = "https://a.b/" + repeat("é", 600);
  EXPECT_EQ(catalog::web_url(long_url), text::cut_chars(long_url, 500));
  EXPECT_EQ(catalog::web_url(long_url).size(), 12u + 488u * 2u);
}
