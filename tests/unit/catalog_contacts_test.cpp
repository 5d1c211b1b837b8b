/*
 * Drives the contact commands against a real table: saving one contact, adding a batch of rows,
 * archiving, and importing pasted text. Each test sends JSON through the command table, then reads
 * the rows back by SQL and counts the "catalog-changed" events. Adding and importing differ in
 * what they take for a twin, in their limits and in how they report skipped input, so each has its
 * own tests. The last test calls the line splitter behind the paste format directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "catalog/paste.h"
#include "command_fixture.h"

using namespace keldrin;

namespace keldrin::testing {
namespace {

class CatalogContactsTest : public CommandTest {
 protected:
  // Returns -1 when the query fails, a value no real count can have.
  std::int64_t count(const std::string& where = "1") {
    auto c = lib->conn.lock();
    auto r = c->query_int("SELECT count(*) FROM cat_contacts WHERE " + where);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : -1;
  }
  // The rows as "name|kind|email|submit_url|genres", in id order.
  std::vector<std::string> rows(const std::string& cols = "name||'|'||kind||'|'||email||'|'||submit_url||'|'||genres") {
    // Joining with || gives NULL as soon as one column is NULL, so the columns asked for need a
    // value in every row.
    auto c = lib->conn.lock();
    auto st = c->prepare("SELECT " + cols + " FROM cat_contacts ORDER BY id");
    EXPECT_TRUE(st) << st.error();
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }
  // Counts the announcements and checks on the way that none carries a payload.
  std::size_t changed() {
    std::size_t n = 0;
    for (const auto& e : app.events())
      if (e.event == "catalog-changed") {
        EXPECT_TRUE(e.payload.is_null());
        ++n;
      }
    return n;
  }
  Json import(const std::string& text) { return ok("catalog_import_contacts", {{"text", text}}); }
};

// Some cases are wrong in two ways to pin the order: the name is checked first, then the email,
// then the link, and last whether either is there. A no-break space counts as blank, and a value
// that isn't a string counts as missing.
TEST_F(CatalogContactsTest, SaveRefusesInOrderAndWritesNothing) {
  struct Case {
    Json contact;
    std::string answer;
  } cases[] = {
      {{{"name", "  \u00a0"}, {"email", "a@@b.c"}}, "Give the contact a name."},
      {{{"name", 5}, {"email", "a@b.io"}}, "Give the contact a name."},
      {{{"name", "N"}, {"email", "a@@b.c"}, {"submit_url", "good.io/x"}}, "That email doesn't look right."},
      {{{"name", "N"}, {"email", "a@b.io"}, {"submit_url", "nodot"}}, "That submission link doesn't look right."},
      {{{"name", "N"}, {"email", "  "}, {"submit_url", ""}}, "Add an email or a submission link, so there's a way to send it."},
      {{{"name", "N"}, {"email", 7}, {"submit_url", Json::array()}},
       "Add an email or a submission link, so there's a way to send it."},
  };
  for (const auto& c : cases) EXPECT_EQ(error("catalog_save_contact", {{"contact", c.contact}}), c.answer) << c.contact.dump();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(changed(), 0u);
  EXPECT_FALSE(error("catalog_save_contact", {{"contact", "x"}}).empty());
}

TEST_F(CatalogContactsTest, SaveInsertsUpdatesAndKeepsArchiveAndCreation) {
  Json first = ok("catalog_save_contact", {{"contact", {{"name", " Acme "}, {"email", " A@B.io "}}}});
  ASSERT_TRUE(first.is_number_integer());
  const auto id = first.get<std::int64_t>();
  EXPECT_EQ(rows(), std::vector<std::string>{"Acme|other|A@B.io||"});

  // Values the command would not write itself, so that the update below shows whether it leaves
  // them alone.
  sql("UPDATE cat_contacts SET archived=1, created_at=42 WHERE id=" + std::to_string(id));
  EXPECT_EQ(ok("catalog_save_contact", {{"contact", {{"id", id}, {"name", "Acme 2"}, {"kind", "Playlist"},
                                                     {"submit_url", "acme.io/demo"}, {"genres", " house "},
                                                     {"notes", std::string(2500, 'n')}}}}),
            id);
  EXPECT_EQ(rows("name||'|'||kind||'|'||email||'|'||submit_url||'|'||genres||'|'||archived||'|'||created_at||'|'||"
                 "length(notes)"),
            std::vector<std::string>{"Acme 2|curator||https://acme.io/demo|house|1|42|2000"});

  // Only an integer in the signed 64-bit range names a row; everything else inserts.
  for (Json other : {Json(nullptr), Json(1.5), Json(std::to_string(id)), Json::parse("18446744073709551616"),
                     Json(static_cast<double>(id))}) {
    Json answer = ok("catalog_save_contact", {{"contact", {{"id", other}, {"name", "New"}, {"email", "n@n.io"}}}});
    EXPECT_NE(answer, id) << other.dump();
  }
  EXPECT_EQ(count(), 6);
  // An integer id always means an update. No row has this one, so nothing is written, yet the id
  // comes back as if it had been.
  EXPECT_EQ(ok("catalog_save_contact", {{"contact", {{"id", 999}, {"name", "Ghost"}, {"email", "g@g.io"}}}}), 999);
  EXPECT_EQ(ok("catalog_save_contact", {{"contact", {{"id", Json::parse("9223372036854775807")}, {"name", "Max"},
                                                     {"email", "g@g.io"}}}}),
            Json::parse("9223372036854775807"));
  EXPECT_EQ(count(), 6);
  // One first save, one update, five inserts and the two saves that met no row: each successful
  // call announces itself.
  EXPECT_EQ(changed(), 9u);
}

TEST_F(CatalogContactsTest, AddSkipsUnusableRowsAndTwins) {
  sql("INSERT INTO cat_contacts(name, email, archived, created_at) VALUES('Old', 'old@x.io', 1, 1)");
  // B repeats A's email in other case, and E that of an archived contact; one row has no name, and
  // F has no usable address. D is added because links are compared with their case. An unknown
  // field such as "extra" is ignored.
  Json rows_in = Json::array({
      {{"name", "A"}, {"email", "x@y.io"}},
      {{"name", "B"}, {"email", "X@Y.IO"}},
      {{"name", "C"}, {"submit_url", "y.io/f"}},
      {{"name", "D"}, {"submit_url", "Y.io/f"}},
      {{"name", "E"}, {"email", "OLD@x.io"}},
      {{"name", ""}, {"email", "e@e.io"}},
      {{"name", "F"}, {"email", "bad"}, {"submit_url", "nodot"}},
      {{"name", "G"}, {"kind", "yt"}, {"email", "g@g.io"}, {"extra", 1}},
  });
  EXPECT_EQ(ok("catalog_add_contacts", {{"rows", rows_in}}).dump(), R"({"added":4,"skipped":4})");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Old|label|old@x.io||", "A|other|x@y.io||", "C|other||https://y.io/f|",
                                              "D|other||https://Y.io/f|", "G|youtube|g@g.io||"}));
  EXPECT_EQ(ok("catalog_add_contacts", {{"rows", Json::array()}}).dump(), R"({"added":0,"skipped":0})");
  // The empty batch announces itself too, so two successful calls make two events.
  EXPECT_EQ(changed(), 2u);
  EXPECT_FALSE(error("catalog_add_contacts", {{"rows", Json::array({1})}}).empty());
}

TEST_F(CatalogContactsTest, AddLooksAtTheFirstThousandRows) {
  Json many = Json::array();
  // Emails repeat after 900 rows. Of the first thousand, 900 are new and 100 are twins; the 200
  // behind them appear in neither number.
  for (int i = 0; i < 1200; ++i)
    many.push_back({{"name", "n" + std::to_string(i)}, {"email", "a" + std::to_string(i % 900) + "@x.io"}});
  Json r = ok("catalog_add_contacts", {{"rows", many}});
  EXPECT_EQ(r.dump(), R"({"added":900,"skipped":100})");
  EXPECT_EQ(count(), 900);
}

TEST_F(CatalogContactsTest, FailingInsertKeepsEarlierRowsAndEmitsNothing) {
  // The trigger lets two contacts in and refuses the third, so the batch fails midway. Rows
  // written before that stay, as there is no rollback, and nothing is announced.
  sql("CREATE TRIGGER third BEFORE INSERT ON cat_contacts WHEN (SELECT count(*) FROM cat_contacts) >= 2 "
      "BEGIN SELECT RAISE(ABORT, 'no third contact'); END");
  Json three = Json::array();
  for (int i = 0; i < 3; ++i) three.push_back({{"name", "n"}, {"email", std::to_string(i) + "@x.io"}});
  EXPECT_EQ(error("catalog_add_contacts", {{"rows", three}}), "no third contact");
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(error("catalog_import_contacts", {{"text", "a,9@x.io\nb,8@x.io"}}), "no third contact");
  EXPECT_EQ(error("catalog_save_contact", {{"contact", {{"name", "c"}, {"email", "c@x.io"}}}}), "no third contact");
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(changed(), 0u);
}

TEST_F(CatalogContactsTest, ArchiveSetsTheFlagAndIgnoresUnknownIds) {
  sql("INSERT INTO cat_contacts(id, name, email, created_at) VALUES(3, 'A', 'a@a.io', 1)");
  EXPECT_TRUE(ok("catalog_archive_contact", {{"id", 3}, {"archived", true}}).is_null());
  EXPECT_EQ(count("archived=1"), 1);
  EXPECT_TRUE(ok("catalog_archive_contact", {{"id", 3}, {"archived", false}}).is_null());
  EXPECT_TRUE(ok("catalog_archive_contact", {{"id", 77}, {"archived", true}}).is_null());
  EXPECT_EQ(count("archived=0"), 1);
  EXPECT_EQ(changed(), 3u);
  // The flag has to be a JSON boolean; 1 is refused.
  EXPECT_FALSE(error("catalog_archive_contact", {{"id", 3}, {"archived", 1}}).empty());
}

TEST_F(CatalogContactsTest, ImportReadsThePasteFormat) {
  // The header line is dropped without a mention, and so is the repeated Acme line; only the line
  // without an address is reported. Quotes don't protect the comma, which is why "Foo, Bar"
  // becomes Foo.
  Json r = import(
      "Name,Email,Type\r\nAcme,demo@acme.com,label\r\n\"Foo, Bar\",x@y.io\r\nNoAddr,acme.com\r\nAcme,demo@acme.com,label");
  EXPECT_EQ(r.dump(), R"({"added":2,"skipped":["NoAddr,acme.com"]})");
  EXPECT_EQ(rows("name||'|'||kind||'|'||email"), (std::vector<std::string>{"Acme|label|demo@acme.com", "Foo|other|x@y.io"}));
  EXPECT_EQ(changed(), 1u);
}

// A line with a tab is split at tabs, so its commas survive. Name and addresses alone make a
// label, while an empty or unknown extra field makes it other. A bare domain is no link: it needs
// a scheme, a leading www or a path. Formula-like text is stored as it stands.
TEST_F(CatalogContactsTest, ImportLineTable) {
  struct Case {
    std::string line;
    std::string row;  // name|kind|email|submit_url|genres; "" when the line is skipped
  } cases[] = {
      {"N\ta@b.io\tblog\thouse, techno\tdub", "N|blog|a@b.io||house, techno, dub"},
      {"N, a@b.io, http://x.io,", "N|other|a@b.io|http://x.io|"},
      {"N, a@b.io, http://x.io", "N|label|a@b.io|http://x.io|"},
      {"N,,a@b.io", "N|other|a@b.io||"},
      {"N, a@@b.io, c@d.io", "N|label|c@d.io||"},
      {"N,a@b.io,Playlist", "N|curator|a@b.io||"},
      {"N,a@b.io,blogs,x,  \" deep \" ,y", "N|other|a@b.io||x,  deep , y"},
      {"N,www.x.io,a@b.io", "N|label|a@b.io|https://www.x.io|"},
      {"N,x.io/form", "N|label||https://x.io/form|"},
      {"N,httpfoo", ""},
      {"N,a@b/c", ""},
      {"N,acme.com", ""},
      {",a@b.io", ""},
      {"\"\",a@b.io", ""},
      {"  NAME\t a@b.io", "-"},
      {"\"Say \"\"hi\"\"\",a@b.io", "Say \"\"hi|label|a@b.io||"},
      {"=HYPERLINK(\"http://e.vil\"),a@b.io,+1+1,@SUM(A1)", "=HYPERLINK(\"http://e.vil\")|other|a@b.io||@SUM(A1)"},
      {"+1+1,@SUM(A1)", ""},
  };
  for (const auto& c : cases) {
    // Starts each line on an empty table, since a twin left by an earlier case would swallow it.
    sql("DELETE FROM cat_contacts");
    Json r = import(c.line);
    if (c.row.empty()) {
      EXPECT_EQ(r.dump(), OJson({{"added", 0}, {"skipped", {c.line}}}).dump()) << c.line;
    } else if (c.row == "-") {
      EXPECT_EQ(r.dump(), R"({"added":0,"skipped":[]})") << c.line;
    } else {
      EXPECT_EQ(rows(), std::vector<std::string>{c.row}) << c.line;
    }
  }
}

TEST_F(CatalogContactsTest, ImportTwinsNeedTheSameNonEmptyValue) {
  sql("INSERT INTO cat_contacts(name, email, created_at) VALUES('Acme', 'a@acme.com', 1)");
  sql("INSERT INTO cat_contacts(name, submit_url, archived, created_at) VALUES('Form', 'https://f.io/x', 1, 1)");
  Json r = import("Acme, b@acme.com\nACME,a@acme.com\nacme, A@acme.com\nform,f.io/x\nForm,https://f.io/x\n"
                  "Other,a@acme.com\nLine,l@x.io\nLine,l@x.io\n");
  EXPECT_EQ(r.dump(), R"({"added":4,"skipped":[]})");
  EXPECT_EQ(rows("name||'|'||email||'|'||submit_url"),
            (std::vector<std::string>{"Acme|a@acme.com|", "Form||https://f.io/x", "Acme|b@acme.com|", "acme|A@acme.com|",
                                      "Other|a@acme.com|", "Line|l@x.io|"}));
  // The same list again adds nothing.
  EXPECT_EQ(import("Acme, b@acme.com\nACME,a@acme.com\nacme, A@acme.com\nform,f.io/x\nOther,a@acme.com\nLine,l@x.io")
                .dump(),
            R"({"added":0,"skipped":[]})");
}

TEST_F(CatalogContactsTest, ImportLooksAtTheFirstTwoThousandLines) {
  std::string text = "name,email\n\n";
  for (int i = 0; i < 2500; ++i) text += "n" + std::to_string(i) + ",a" + std::to_string(i) + "@x.io\n";
  // The limit counts raw lines: the header and the blank line use up two of the 2000.
  EXPECT_EQ(import(text)["added"], 1998);
  sql("DELETE FROM cat_contacts");
  EXPECT_EQ(import("").dump(), R"({"added":0,"skipped":[]})");
  EXPECT_EQ(import("\r\n \n\t").dump(), R"({"added":0,"skipped":[]})");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(changed(), 3u);

  // A skipped line is listed trimmed and cut to 80 characters.
  std::string long_line = " " + std::string(100, 'x') + "é,no-address ";
  EXPECT_EQ(import(long_line)["skipped"], Json::array({std::string(80, 'x')}));
  // The cut counts characters, not bytes: 79 letters and one two-byte é are kept whole.
  EXPECT_EQ(import(std::string(79, 'z') + "éé")["skipped"], Json::array({std::string(79, 'z') + "é"}));
}

TEST_F(CatalogContactsTest, HostilePastesAnswerQuicklyAndKeepBytes) {
  using clock = std::chrono::steady_clock;
  std::string huge = "Huge,h@x.io,label," + std::string(20'000'000, ',');
  auto t0 = clock::now();
  EXPECT_EQ(import(huge)["added"], 1);
  auto huge_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  EXPECT_EQ(rows("kind||'|'||length(genres)"), std::vector<std::string>{"label|200"});

  std::string one_field = "Wide,w@x.io," + std::string(20'000'000, 'k');
  std::string lines;
  // Only the first 2000 lines are looked at. They share one email but have 100 different names, so
  // 100 contacts are added and the rest are twins.
  for (int i = 0; i < 200'000; ++i) lines += "s" + std::to_string(i % 100) + ",s@x.io\n";
  t0 = clock::now();
  EXPECT_EQ(import(one_field)["added"], 1);
  EXPECT_EQ(import(lines)["added"], 100);
  auto rest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  // Bounds that catch work growing faster than the paste, not a speed: sanitizers and a busy
  // machine slow this build down many times over.
  EXPECT_LT(huge_ms, 60000);
  EXPECT_LT(rest_ms, 60000);

  sql("DELETE FROM cat_contacts");
  std::string nul_name = std::string("Nu") + '\0' + "ll";
  EXPECT_EQ(import(nul_name + ",n@x.io").dump(), R"({"added":1,"skipped":[]})");
  ok("catalog_save_contact", {{"contact", {{"name", nul_name}, {"email", "m@x.io"}}}});
  // SQLite's length() of a text stops at the first zero byte and would say 2; as a blob the name
  // shows all its 5 bytes.
  EXPECT_EQ(rows("length(CAST(name AS BLOB))"), (std::vector<std::string>{"5", "5"}));
}

// A line feed ends a line and takes one carriage return before it along; any other carriage return
// stays in the text. A final line feed opens no further line, and `max` caps the number of lines,
// empty ones included.
TEST(CatalogPaste, LinesBreakAtLineFeeds) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\nc", 10, {"a", "b", "c"}},
      {"a\n", 10, {"a"}},
      {"a\r\r\n\n", 10, {"a\r", ""}},
      {"a\rb", 10, {"a\rb"}},
      {"\n\n\n", 2, {"", ""}},
      {"", 10, {}},
      {"\r\n", 10, {""}},
  };
  for (const auto& c : cases) {
    auto got = catalog::paste_lines(c.text, c.max);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace keldrin::testing
