// Pitch e-mails written by the AI model, through the command table against the messages stand-in:
// the request byte for byte, every way the answer can fail, what is refused before any request,
// and the store that follows a slow answer while the screen keeps reading.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ai_fixture.h"
#include "catalog/writer.h"
#include "core/fileio.h"

namespace keldrin::testing {
namespace {

using fakes::AiMessages;
using Reply = AiMessages::Reply;
namespace fs = std::filesystem;

// A distinctive text, so that the last test can search answers, output and database files for it
// without chance matches.
constexpr const char* kKey = "sk-pitches-41c9e2";
constexpr const char* kNoKey =
    "Add your Anthropic API key in Settings → Connections to have Claude write pitches.";

// Wraps the list as the JSON text the model is expected to write. The entries are plain Json,
// which lets a case put a null among the e-mails.
Reply emails(std::vector<Json> list) { return Reply::text(dump(Json{{"emails", Json(std::move(list))}})); }
Json email(const std::string& subject, const std::string& body) {
  return {{"subject", subject}, {"body", body}};
}
// Supplies the whole response document rather than just its text, for cases that turn on the stop
// reason or on the kinds of content blocks.
Reply answer_doc(const Json& doc) { return Reply::raw(200, "application/json", dump(doc)); }

class CatalogWriterTest : public AiCommandTest {
 protected:
  // The base set-up has to run first, because the statements and the command below need the open
  // library.
  void SetUp() override {
    AiCommandTest::SetUp();
    // The rows are chosen for their gaps. Song 1 has no genre and a blank key, so its genre must
    // come from the content settings. Contact 1 has a line break in its notes, contact 2 has a
    // form instead of an address, and pitch 12 belongs to the other song.
    sql(R"sql(
INSERT INTO songs(id, name, folder, group_key, created_at, genre, key) VALUES
  (1, 'Glass', '/g', 'g', 1, '', ' '), (2, 'Other', '/o', 'o', 1, 'house', 'Am');
INSERT INTO cat_contacts(id, name, kind, email, submit_url, genres, notes, created_at) VALUES
  (1, 'Acme', 'label', 'a@acme.io', '', '', 'a
b', 1),
  (2, 'Form Co', 'blog', '', 'https://form.co/submit', '', '', 1),
  (3, 'Deep', 'curator', 'd@deep.io', '', 'dnb, jungle', '', 1);
INSERT INTO cat_pitches(id, song_id, contact_id, status, subject, body, updated_at) VALUES
  (10, 1, 1, 'sent', 'old 10', 'body 10', 5), (11, 1, 2, 'todo', 'old 11', 'body 11', 5),
  (12, 2, 1, 'todo', '', '', 5), (13, 1, 3, 'todo', '', '', 5);
INSERT OR REPLACE INTO settings(key, value) VALUES('content', '{"genres":"dnb"}');
)sql");
    ASSERT_TRUE(call("content_set_ai_key", {{"key", kKey}}));
    artist(R"({"settings":{"artistName":"Test Artist"}})");
  }
  // A null pointer removes the file, which is a different case from a file without a name in it.
  // The stream is a temporary, so the text is flushed and closed before the next command reads it.
  void artist(const char* data) {
    if (data)
      std::ofstream(app.data_dir() / "keldrin.json") << data;
    else
      fs::remove(app.data_dir() / "keldrin.json");
  }
  Result<Json> write(const Json& ids) { return call("catalog_write_pitches", {{"ids", ids}}); }
  // "subject|body|updated_at|status" of a pitch.
  std::string row(std::int64_t id) {
    auto c = lib->conn.lock();
    auto r = c->query_text(
        "SELECT subject||'|'||body||'|'||updated_at||'|'||status FROM cat_pitches WHERE id=?1", id);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "<none>";
  }
  // A running total since the test began, so a test that writes several times compares it with an
  // earlier reading. An event that carries a payload is not counted.
  std::size_t changed() {
    std::size_t n = 0;
    for (const auto& e : app.events()) n += e.event == "catalog-changed" && e.payload.is_null();
    return n;
  }
  Json last_request() {
    auto seen = ai.seen();
    if (seen.empty()) return nullptr;
    return parse_json(seen.back().body).value_or(Json());
  }
  static std::string system_text(const Json& doc) { return doc["system"][0]["text"].get<std::string>(); }
  static std::string user_text(const Json& doc) { return doc["messages"][0]["content"].get<std::string>(); }
};

TEST_F(CatalogWriterTest, TheRequestMatchesTheGoldenFile) {
  ai.script({emails({email("s1", "b1"), email("s2", "b2")})});
  // The command answers with the number of e-mails it took from the model, here one for each id.
  ASSERT_EQ(write({10, 11}), Json(2));
  auto seen = ai.seen();
  ASSERT_EQ(seen.size(), 1u);
  auto golden = read_file(fs::path(KELDRIN_SOURCE_DIR) / "tests/fixtures/pitch_request.json");
  ASSERT_TRUE(golden) << golden.error();
  // Newlines at the end of the golden file are not part of the request, so they are dropped before
  // the byte comparison.
  std::string want = *golden;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(seen[0].body, want);

  const Json doc = last_request();
  // No preferences are stored at this point, so the sign-off falls back to the artist's name from
  // the data file.
  EXPECT_TRUE(system_text(doc).ends_with("Sign-off to use:\nTest Artist"));
  const std::string user = user_text(doc);
  EXPECT_NE(user.find("\nGenre: dnb\n"), std::string::npos) << user;
  // The key column holds a single space. A blank key has to drop the whole line instead of leaving
  // an empty label.
  EXPECT_EQ(user.find("Key:"), std::string::npos) << user;
  EXPECT_NE(user.find("Link: (no link yet; write [LINK] where it goes)\n"), std::string::npos) << user;
  // The notes are stored as "a", a line break and "b". They are joined by a space, which keeps
  // each contact on its own numbered line.
  EXPECT_NE(user.find("\n1. Acme (label) · notes: a b\n"), std::string::npos) << user;
  EXPECT_NE(user.find("\n2. Form Co (blog) · this goes into their submission form"), std::string::npos)
      << user;
}

TEST_F(CatalogWriterTest, WhatTheSongTheContactsAndThePrefsPutIntoTheTexts) {
  struct Case {
    const char* name;
    const char* data_file;  // nullptr: none
    const char* prep;
    // Fragments that must or must not occur in each of the two texts. The golden file already
    // fixes the full wording, so these cases pin just what the changed rows move.
    std::vector<std::string> in_system, not_in_system, in_user, not_in_user;
  } cases[] = {
      {"no data file",
       nullptr,
       "",
       {"emails for the artist (dnb), an", "or 'the artist' if", "'the artist – <song> (genre)'",
        "Sign-off to use:\nthe artist"},
       {"Test Artist", "Subject format"},
       {},
       {"Test Artist"}},
      {"prefs, links and a key",
       R"({"settings":{"artistName":"  Ana  "}})",
       "UPDATE songs SET key='F#m', genre='  ', soundcloud='https://sc/g', pitch_link='https://p/g' WHERE "
       "id=1;"
       "INSERT OR REPLACE INTO settings(key, value) VALUES('catalog_prefs', "
       "'{\"subject\":\"  {genre} / {TITLE} \",\"signoff\":\" Cheers, Ana \"}');"
       "INSERT OR REPLACE INTO settings(key, value) VALUES('content', '{\"genres\":\"  \"}');",
       {"emails for Ana, an",
        "\n\nSubject format: use exactly this pattern for every subject, filling in the genre "
        "and the song title in capitals: {genre} / {TITLE}\n\nSign-off to use:\nCheers, Ana"},
       {"Ana ("},
       {"Genre:   \nKey: F#m\nLink: https://p/g\n"},
       {"https://sc/g"}},
      {"the SoundCloud link without a pitch link",
       R"({"settings":{"artistName":"Ana"}})",
       "UPDATE songs SET genre='jungle', key='', soundcloud='https://sc/g', pitch_link='' WHERE id=1;"
       "INSERT OR REPLACE INTO settings(key, value) VALUES('content', '{\"genres\":7}');",
       {"emails for Ana, an"},
       {},
       {"Genre: jungle\nLink: https://sc/g\n"},
       {}},
  };
  // The database is not reset between cases, so each one builds on the rows its predecessors left:
  // the third still runs with the preferences stored by the second. A new case has to set whatever
  // it depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    artist(c.data_file);
    // In the second case both links are filled and the pitch link must win; in the third it is
    // empty and the SoundCloud link takes its place. Genres stored as a number count as none, so
    // no bracket follows the artist's name.
    sql(c.prep);
    ai.script({emails({email("s", "b")})});
    ASSERT_EQ(write({10}), Json(1));
    const Json doc = last_request();
    const std::string sys = system_text(doc), user = user_text(doc);
    for (const auto& s : c.in_system) EXPECT_NE(sys.find(s), std::string::npos) << s << "\n" << sys;
    for (const auto& s : c.not_in_system) EXPECT_EQ(sys.find(s), std::string::npos) << s << "\n" << sys;
    for (const auto& s : c.in_user) EXPECT_NE(user.find(s), std::string::npos) << s << "\n" << user;
    for (const auto& s : c.not_in_user) EXPECT_EQ(user.find(s), std::string::npos) << s << "\n" << user;
  }
  // A contact's genres follow its name; the sign-off and the subject format reach the system text only.
  ai.script({emails({email("s", "b")})});
  ASSERT_EQ(write({13}), Json(1));
  EXPECT_NE(user_text(last_request()).find("\n1. Deep (curator) · genres: dnb, jungle\n"), std::string::npos);
}

TEST_F(CatalogWriterTest, EveryOutcomeOfTheAnswer) {
  // Balanced brackets, so well-formed JSON, yet the case expects the text for an unreadable answer
  // and not the one for missing e-mails.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The text block holds a readable, empty list on purpose: the stop reason has to be looked at
  // before the text, or this would be reported as missing e-mails.
  const Json refusal = {{"content", Json::array({{{"type", "text"}, {"text", R"({"emails":[]})"}}})},
                        {"stop_reason", "refusal"}};
  const Json tool_only = {{"content", Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "x"}}})},
                          {"stop_reason", "end_turn"}};
  const std::string untouched = "old 10|body 10|5|sent";
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // "" = success; a text ending in "…" is a prefix
    // Expected "subject|body" of pitches 10 and 11 after a success. The failing cases leave them
    // empty, since there both rows are compared with their reset state.
    std::string row10 = {}, row11 = {};
  } cases[] = {
      {"two for two", emails({email("  Hi Acme ", "\n\nDear Acme\n\n"), email("Form", "Message")}), "",
       "Hi Acme|Dear Acme", "Form|Message"},
      {"one for two", emails({email("a", "b")}), "Claude wrote 1 pitches for 2 contacts. Try again."},
      {"refused", answer_doc(refusal), "Claude declined to write these pitches."},
      {"no text block", answer_doc(tool_only), "Claude sent back no text."},
      {"prose around the JSON", Reply::text("Here you go: {\"emails\":[]} Enjoy"),
       "Couldn't read Claude's answer: …"},
      {"no emails", Reply::text(R"({"mails":[]})"), "Claude's answer had no emails."},
      {"key rejected", Reply::error(401, "authentication_error", "invalid x-api-key"),
       "The Anthropic API key was rejected. Check it in Content → Settings."},
      {"not JSON", Reply::raw(200, "application/json", "<html>oops</html>"), "Claude sent back no text."},
      {"nested 100,000 deep", Reply::text(deep), "Couldn't read Claude's answer: …"},
      {"a huge subject and a null", emails({email(std::string(10'000, 's'), "b"), nullptr}), "",
       std::string(300, 's') + "|b", "|"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both rows back to known texts and the time 5, so that a failing case can show that
    // nothing at all was written. Status is left out because no case may change it.
    sql("UPDATE cat_pitches SET subject='old '||id, body='body '||id, updated_at=5 WHERE id IN (10, 11)");
    const auto events = changed();
    ai.script({c.reply});
    // Taken before the command runs, so a time set by the store cannot be smaller, whereas the
    // reset value 5 would be.
    const auto before = library::now_ms();
    auto r = write({10, 11});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(2));
      EXPECT_EQ(changed(), events + 1);
      // The last success case pins two rules here: a subject of 10,000 characters is cut to 300,
      // and a null entry still counts as an e-mail and stores two empty texts, which gives the
      // bare "|".
      for (auto [id, want] : {std::pair{10, c.row10}, std::pair{11, c.row11}}) {
        const std::string got = row(id);
        EXPECT_TRUE(got.starts_with(want + "|")) << got;
        // Dated by the store, status untouched.
        const auto stamp = std::stoll(got.substr(want.size() + 1));
        // The number is parsed from just behind the expected texts and ends at the next bar, so
        // the status that follows it does not disturb the reading.
        EXPECT_GE(stamp, before);
        EXPECT_TRUE(got.ends_with(id == 10 ? "|sent" : "|todo")) << got;
      }
    } else {
      ASSERT_FALSE(r);
      // The closing "…" takes three bytes in UTF-8, hence the 3 cut off before the prefix is
      // compared.
      if (c.error.ends_with("…"))
        EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(changed(), events);
      EXPECT_EQ(row(10), untouched);
      EXPECT_EQ(row(11), "old 11|body 11|5|todo");
    }
  }
  // One request per case, so neither a rejected key nor an unreadable answer leads to a second
  // attempt.
  EXPECT_EQ(ai.seen().size(), std::size(cases));
}

TEST_F(CatalogWriterTest, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    Json ids;
    bool key;
    // The whole result is compared, value or error text, so the empty list can expect a plain 0
    // beside the refusals.
    Result<Json> want;
  } cases[] = {
      {"two songs", {10, 12}, true, fail("Write pitches for one song at a time.")},
      {"an unknown pitch after a known one", {10, 999}, true, fail("Query returned no rows")},
      {"an unknown first pitch", {999, 10}, true, fail("Query returned no rows")},
      {"no key", {10, 11}, false, fail(kNoKey)},
      {"no key and unknown ids", {998, 999}, false, fail(kNoKey)},
      {"nothing to write", Json::array(), false, Json(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is taken away and not given back, so cases that need it must stand before the first
    // one without it. The order of the checks shows as well: an empty list answers 0 even without
    // a key, and a missing key is reported before unknown ids.
    if (!c.key) {
      // The key lives in the keyring and in a cached copy. Both have to go, or the command could
      // still find one.
      MemoryKeyring::items.clear();
      content::AI_KEY.lock()->reset();
    }
    EXPECT_EQ(write(c.ids), c.want);
  }
  EXPECT_TRUE(ai.seen().empty());
  EXPECT_EQ(changed(), 0u);
  EXPECT_EQ(row(10), "old 10|body 10|5|sent");
}

TEST_F(CatalogWriterTest, TheSameIdTwiceKeepsTheSecondEmail) {
  ai.script({emails({email("first", "one"), email("second", "two")})});
  // Both e-mails count although they go to one row. They are stored in the order of the ids, so
  // the second overwrites the first.
  EXPECT_EQ(write({10, 10}), Json(2));
  const std::string user = user_text(last_request());
  EXPECT_NE(user.find("\n1. Acme (label)"), std::string::npos) << user;
  EXPECT_NE(user.find("\n2. Acme (label)"), std::string::npos) << user;
  EXPECT_TRUE(row(10).starts_with("second|two|")) << row(10);
}

// The answer is stored with one commit, yet a store that fails part-way keeps what it stored
// before the failure, reports the database's text and leaves the library writable.
TEST_F(CatalogWriterTest, AFailingStoreKeepsThePitchesStoredBeforeIt) {
  // The condition lets pitch 10 through and stops at 11, so 13 is never reached. In SQLite, ABORT
  // undoes the failing statement but leaves the transaction and its earlier updates alone, which
  // is why keeping pitch 10 is possible.
  sql("CREATE TRIGGER refuse_11 BEFORE UPDATE ON cat_pitches WHEN OLD.id=11 "
      "BEGIN SELECT RAISE(ABORT, 'pitch 11 is locked'); END;");
  ai.script({emails({email("s10", "b10"), email("s11", "b11"), email("s13", "b13")})});
  EXPECT_EQ(write({10, 11, 13}), Result<Json>(fail("pitch 11 is locked")));
  // No event is sent for a store that failed, even though pitch 10 did change.
  EXPECT_EQ(changed(), 0u);
  EXPECT_TRUE(row(10).starts_with("s10|b10|")) << row(10);
  EXPECT_EQ(row(11), "old 11|body 11|5|todo");
  EXPECT_EQ(row(13), "||5|todo");
  // The failing path has to end its transaction itself, since ABORT leaves it open and the next
  // write would then meet it.
  EXPECT_FALSE(lib->conn.lock()->in_transaction());

  sql("DROP TRIGGER refuse_11");
  ai.script({emails({email("again 11", "b"), email("again 13", "b")})});
  EXPECT_EQ(write({11, 13}), Json(2));
  EXPECT_EQ(changed(), 1u);
  EXPECT_TRUE(row(11).starts_with("again 11|b|")) << row(11);
  EXPECT_TRUE(row(13).starts_with("again 13|b|")) << row(13);
}

TEST_F(CatalogWriterTest, NoLockIsHeldWhileTheModelWrites) {
  Reply slow = emails({email("s10", "b10"), email("s11", "b11"), email("s13", "b13")});
  // Two seconds leave room for the calls made in between and lie far above the 200 ms allowed for
  // the read.
  slow.hold_ms = 2000;
  ai.script({slow});
  auto pending = app.send("catalog_write_pitches", {{"ids", {10, 11, 13}}});
  // Waits up to 500 times 10 ms, about five seconds, for the request to arrive. From then on the
  // writer has read its rows and is waiting for the answer, the moment this test is about.
  for (int i = 0; i < 500 && ai.seen().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ai.seen().size(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  auto state = call("catalog_state");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(state) << state.error();
  // Had the writer kept the connection locked, this read would have waited for most of the two
  // seconds.
  EXPECT_LT(took, std::chrono::milliseconds(200));
  // Removes a pitch whose e-mail is already on its way. The store must neither fail on it nor
  // bring it back, and the answer below still counts three.
  ASSERT_TRUE(call("catalog_remove_pitch", {{"id", 11}}));

  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump(*answer), "3");
  EXPECT_TRUE(row(10).starts_with("s10|b10|")) << row(10);
  EXPECT_EQ(row(11), "<none>");
  EXPECT_TRUE(row(13).starts_with("s13|b13|")) << row(13);
}

TEST_F(CatalogWriterTest, TheKeyStaysOutOfAnswersTheDatabaseAndTheOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // One success and two failures that both echo the key, first inside the error message and then
  // behind the JSON, where quoting the raw body would reveal it.
  ai.script({emails({email("s", "b")}), Reply::error(401, "authentication_error", std::string("bad ") + kKey),
             Reply::raw(500, "application/json", std::string("{\"error\":{\"message\":\"no\"}} ") + kKey)});
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    auto r = write({10});
    seen += r ? dump(*r) : r.error();
  }
  seen += dump(*call("catalog_state"));
  // Ends both captures before the checks, so that a failing check can print as usual.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.find(kKey), std::string::npos) << seen;
  EXPECT_EQ(out.find(kKey), std::string::npos);
  {
    auto c = lib->conn.lock();
    // Moves the pages in the write-ahead log into the main file, so the byte search below sees
    // what was committed. The block gives the lock back before the files are read.
    ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const auto& entry : fs::directory_iterator(app.data_dir())) {
    // The prefix also takes in the log and shared-memory files that SQLite keeps beside the
    // database.
    if (!entry.path().filename().string().starts_with("library.db")) continue;
    auto bytes = read_file(entry.path());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace keldrin::testing
