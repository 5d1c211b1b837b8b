// The catalog screen's one read, through the command table: which songs can be pitched and in what
// order, the contact and pitch lists with their due follow-ups, the stored preferences, the two
// switches read from the test keyring, and the rows and tables it cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/state.h"
#include "command_fixture.h"
#include "community/community.h"
#include "content/secrets.h"
#include "keyring.h"
#include "library/settings.h"
#include "platform/keychain.h"

namespace keldrin::testing {
namespace {

constexpr std::int64_t day = 86'400'000;
// The names under which the code looks for its items while TEST_BUILD is set.
const std::string kAiItem = std::string(content::kAiKeyService) + " (test)";
const std::string kSessionItem = std::string(content::kCommunityService) + " (test)";

// Seeds tables with SQL and the keyring with items, then reads everything back through the one
// state call. The switches depend on the keyring and on cached values, so both are emptied around
// each test.
class CatalogStateTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The test keyring has to be in place before forget() deletes items.
    ASSERT_TRUE(PrivateKeyring::get().ok());
    setup::TEST_BUILD = true;
    forget();
  }
  void TearDown() override {
    forget();
    // A global flag, so it is put back for the tests that run afterwards.
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // No item in the keyring and nothing cached.
  static void forget() {
    (void)keychain::remove(kAiItem, "api-token");
    (void)keychain::remove(kSessionItem, "api-token");
    // Deleting the items isn't enough: a value cached earlier would still answer for them.
    content::AI_KEY.lock()->reset();
    community::SESSION.lock()->reset();
  }
  std::string text() {
    // Skips the command table to get the text itself, so key order and spacing can be compared
    // too.
    auto r = catalog::catalog_state(*lib);
    EXPECT_TRUE(r) << r.error();
    return r ? r->text : std::string();
  }
  void song(int id, const std::string& name, const std::string& stage, const std::string& stage_at,
            const std::string& release_date, int hidden = 0, const std::string& grp = "") {
    // stage_at and release_date go into the statement as written, so callers pass "NULL", a number
    // or a date with its own quotes. The other texts get their quotes here.
    sql("INSERT INTO songs(id, name, folder, group_key, created_at, stage, stage_at, release_date, hidden, "
        "grp) "
        "VALUES(" +
        std::to_string(id) + ", '" + name + "', '/" + name + "', '" + name + "', 1, '" + stage + "', " +
        stage_at + ", " + release_date + ", " + std::to_string(hidden) + ", '" + grp + "')");
  }
  static std::vector<std::string> names(const Json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
  }
};

TEST_F(CatalogStateTest, EmptyDatabaseAnswersTheSwitchesFromTheKeyring) {
  const std::string key = "sk-state-5e1d0c";
  ASSERT_TRUE(keychain::write(kAiItem, "api-token", key));
  const std::string empty =
      R"({"ai":true,"community":false,"contacts":[],"kinds":["label","youtube","curator","blog","person","other"],)"
      R"("pitches":[],"prefs":{},"songs":[]})";
  // Compares the complete text, so an added or renamed key shows up here.
  EXPECT_EQ(text(), empty);
  EXPECT_EQ(text().find(key), std::string::npos);

  // Without the key, and with nothing cached, the keyring is asked again.
  forget();
  std::string without = empty;
  // The 9 is the length of "ai":true with its quotes.
  without.replace(without.find("\"ai\":true"), 9, "\"ai\":false");
  EXPECT_EQ(text(), without);

  // An access token and a user id are enough to count as joined. The earlier answer was "no", so
  // this also needs the session not to be cached as absent.
  ASSERT_TRUE(keychain::write(kSessionItem, "api-token", R"({"access_token":"t","user_id":"u"})"));
  auto answer = ok("catalog_state");
  EXPECT_EQ(answer["community"], true);
  EXPECT_EQ(answer["ai"], false);
  // Reading the state must not announce a change.
  EXPECT_TRUE(app.events().empty());
}

TEST_F(CatalogStateTest, SongsAreTheReleasedOnesNewestFirst) {
  // Read once, so songs with the same number of days get exactly the same time.
  const std::int64_t now = library::now_ms();
  auto ago = [&](int days) { return std::to_string(now - days * day); };
  // The rows go in out of order on purpose. D and E share a time and E is inserted first, yet D is
  // listed first, so neither insertion order nor E's release date decides. C has no time and comes
  // last. F fails on the lower-case stage and G is hidden.
  song(1, "A", "Released", ago(0), "NULL");
  song(2, "B", "Released", ago(1), "'2020-01-01'");
  song(8, "H", "Released", ago(2), "NULL", 0, "x");
  song(5, "E", "Released", ago(3), "'2021-05-05'");
  song(4, "D", "Released", ago(3), "NULL");
  song(3, "C", "Released", "NULL", "NULL");
  song(6, "F", "released", ago(0), "NULL");
  song(7, "G", "Released", ago(0), "NULL", 1);
  sql("UPDATE songs SET genre='dnb', key='F#m', soundcloud='https://sc/a', pitch_link='https://p/a' WHERE "
      "id=1");

  auto songs = ok("catalog_state")["songs"];
  EXPECT_EQ(names(songs), (std::vector<std::string>{"A", "B", "H", "D", "E", "C"}));
  // "link" is filled from pitch_link and "released_at" from stage_at, not from the release date.
  EXPECT_EQ(songs[0], (Json{{"genre", "dnb"},
                            {"id", 1},
                            {"key", "F#m"},
                            {"link", "https://p/a"},
                            {"name", "A"},
                            {"release_date", nullptr},
                            {"released_at", now},
                            {"soundcloud", "https://sc/a"}}));
  EXPECT_TRUE(songs[5]["release_date"].is_null());
  EXPECT_TRUE(songs[5]["released_at"].is_null());
  EXPECT_EQ(songs[1]["release_date"], "2020-01-01");
  for (const auto& s : songs) EXPECT_EQ(s.size(), 8u) << s.dump();
}

TEST_F(CatalogStateTest, ContactsAndPitchesWithDueFollowUps) {
  const std::int64_t now = library::now_ms();
  song(1, "Out", "Released", std::to_string(now), "NULL");
  song(2, "Gone", "Released", std::to_string(now), "NULL", 1);
  sql("INSERT INTO cat_contacts(id, name, email, archived, created_at) VALUES"
      "(1, 'beta', 'b@b.io', 0, 1), (2, 'Alpha', 'a@a.io', 1, 1), (3, 'alpha2', 'c@c.io', 0, 1)");
  // A follow-up is due when the pitch is "sent" and its date has passed: a minute ago counts,
  // tomorrow doesn't, and a day-old date on a "replied" pitch doesn't either. Pitches 4 and 5
  // belong to the hidden song and are listed all the same.
  struct Case {
    int id, song, contact;
    std::string status, follow_up_at;
    bool due;
  } cases[] = {
      {1, 1, 1, "sent", std::to_string(now - 60'000), true},
      {2, 1, 3, "sent", std::to_string(now + day), false},
      {3, 1, 2, "replied", std::to_string(now - day), false},
      {4, 2, 1, "sent", "NULL", false},
      {5, 2, 2, "todo", "NULL", false},
  };
  // updated_at falls as the id rises, 99 for pitch 1 down to 95 for pitch 5, so a list with the
  // latest change first comes back in id order.
  for (const auto& c : cases)
    sql("INSERT INTO cat_pitches(id, song_id, contact_id, status, follow_up_at, updated_at) VALUES(" +
        std::to_string(c.id) + ", " + std::to_string(c.song) + ", " + std::to_string(c.contact) + ", '" +
        c.status + "', " + c.follow_up_at + ", " + std::to_string(100 - c.id) + ")");

  auto state = ok("catalog_state");
  // Archived contacts go last, and case is ignored within each group: "alpha2" comes before
  // "beta", while "Alpha" is archived.
  EXPECT_EQ(names(state["contacts"]), (std::vector<std::string>{"alpha2", "beta", "Alpha"}));
  EXPECT_EQ(state["contacts"][2]["archived"], true);
  EXPECT_EQ(state["contacts"][0]["archived"], false);
  EXPECT_EQ(state["contacts"][0], (Json{{"archived", false},
                                        {"email", "c@c.io"},
                                        {"genres", ""},
                                        {"id", 3},
                                        {"kind", "label"},
                                        {"name", "alpha2"},
                                        {"notes", ""},
                                        {"submit_url", ""}}));

  const Json& pitches = state["pitches"];
  // Fatal, because the loop below indexes the list by case number.
  ASSERT_EQ(pitches.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(pitches[i]["id"], cases[i].id);
    EXPECT_EQ(pitches[i]["follow_up"], cases[i].due);
    EXPECT_EQ(pitches[i]["follow_up_at"].is_null(), cases[i].follow_up_at == "NULL");
    EXPECT_TRUE(pitches[i]["sent_at"].is_null());
    EXPECT_EQ(pitches[i].size(), 10u);
  }
}

TEST_F(CatalogStateTest, PrefsComeBackAsStored) {
  // Valid JSON of whatever type passes through, even an array or a plain string. A missing row and
  // text that doesn't parse both give an empty object.
  struct Case {
    const char* stored;
    Json want;
  } cases[] = {
      {nullptr, Json::object()}, {R"({"mail":"mail"})", {{"mail", "mail"}}},
      {"oops", Json::object()},  {"[1]", Json::array({1})},
      {R"("text")", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "none");
    sql("DELETE FROM settings WHERE key='catalog_prefs'");
    if (c.stored) {
      // The lock ends with this block, before the command below needs the connection.
      auto conn = lib->conn.lock();
      ASSERT_TRUE(conn->execute("INSERT INTO settings(key, value) VALUES('catalog_prefs', ?1)",
                                std::string(c.stored)));
    }
    EXPECT_EQ(ok("catalog_state")["prefs"], c.want);
  }
}

TEST_F(CatalogStateTest, UnreadableRowsAreLeftOutAndAMissingTableFails) {
  // A blob literal stays a blob even in a text column, so the name can't be read as text. That one
  // row is dropped and its neighbours stay.
  sql("INSERT INTO cat_contacts(id, name, email, created_at) VALUES(1, 'One', 'o@o.io', 1), (2, x'00ff', "
      "'b@b.io', 1),"
      "(3, 'Three', 't@t.io', 1)");
  // The second pitch has the same fault in its subject. Song 1 doesn't exist here, which doesn't
  // keep the first pitch out.
  sql("INSERT INTO cat_pitches(id, song_id, contact_id, subject, updated_at) VALUES(1, 1, 1, 'ok', 2), "
      "(2, 1, 3, x'01', 1)");
  auto state = ok("catalog_state");
  EXPECT_EQ(names(state["contacts"]), (std::vector<std::string>{"One", "Three"}));
  ASSERT_EQ(state["pitches"].size(), 1u);
  EXPECT_EQ(state["pitches"][0]["id"], 1);

  // A missing table is not treated like a bad row: the whole call fails with SQLite's message
  // instead of answering an empty list.
  sql("ALTER TABLE cat_pitches RENAME TO cat_pitches_away");
  EXPECT_EQ(error("catalog_state"), "no such table: cat_pitches");
}

}  // namespace
}  // namespace keldrin::testing
