/*
 * Drives the catalog's pitch commands against the fixture's database and checks three things: the
 * stored row, the command's answer and the number of change events. Each database test starts with
 * song 1 and contacts 1 and 2; pitch() adds row 7, update() changes it at an instant the test
 * picks, and row() reads it back as one string. Events pile up over a whole test, so the expected
 * counts cover all successful calls made so far. The last test needs no database and calls the
 * encoder and the address builder directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/pitches.h"
#include "command_fixture.h"

using namespace keldrin;

namespace keldrin::testing {
namespace {

constexpr std::int64_t day = 86'400'000;
constexpr std::int64_t week = 7 * day;

class CatalogPitchesTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sql("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'Song', '/s', 's', 1)");
    sql("INSERT INTO cat_contacts(id, name, email, created_at) VALUES(1, 'A', 'a@a.io', 1), (2, 'B', 'b@b.io', 1)");
  }
  // "status|sent_at|follow_up_at|updated_at|subject|body" of a pitch, NULL as "-".
  std::string row(std::int64_t id) {
    auto c = lib->conn.lock();
    auto r = c->query_text(
        "SELECT status||'|'||COALESCE(sent_at,'-')||'|'||COALESCE(follow_up_at,'-')||'|'||updated_at||'|'||subject||'|'||"
        "body FROM cat_pitches WHERE id=?1",
        id);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : "<none>";
  }
  std::int64_t pitch() {
    // Columns left out take the table's defaults. The zero in updated_at makes a later write
    // visible.
    sql("INSERT INTO cat_pitches(id, song_id, contact_id, updated_at) VALUES(7, 1, 1, 0)");
    return 7;
  }
  Status update(const Json& fields, std::int64_t now) {
    // Calls the function behind the command directly, because that is where a fixed clock can be
    // passed in.
    return catalog::update_pitch(app, *lib, 7, fields, [now] { return now; });
  }
  std::size_t changed() {
    std::size_t n = 0;
    // The comparison adds 0 or 1. An event with a payload doesn't count, so this also checks that
    // the announcement carries none.
    for (const auto& e : app.events()) n += e.event == "catalog-changed" && e.payload.is_null();
    return n;
  }
};

// One pitch walks through all steps in turn, so each expected row depends on the steps before it.
// First send: t is 1700000000000, and the follow-up falls a week (604800000 ms) later, at
// 1700604800000.
TEST_F(CatalogPitchesTest, StatusMachineDatesSendsAndFollowUps) {
  pitch();
  const std::int64_t t = 1'700'000'000'000;
  struct Step {
    Json fields;
    std::int64_t now;
    std::string after;
  } steps[] = {
      {{{"status", "sent"}}, t, "sent|" + std::to_string(t) + "|" + std::to_string(t + week) + "|" + std::to_string(t) + "||"},
      {{{"status", "replied"}}, t + 1, "replied|" + std::to_string(t) + "|-|" + std::to_string(t + 1) + "||"},
      // Sent again a day later: the first send stays, the follow-up starts over.
      {{{"status", "sent"}}, t + day, "sent|" + std::to_string(t) + "|" + std::to_string(t + day + week) + "|" +
                                          std::to_string(t + day) + "||"},
      // Sent while sent: the follow-up date goes.
      {{{"status", "sent"}}, t + day + 1, "sent|" + std::to_string(t) + "|-|" + std::to_string(t + day + 1) + "||"},
      {{{"followed_up", true}}, t + 2 * day, "sent|" + std::to_string(t) + "|" + std::to_string(t + 2 * day + week) +
                                                 "|" + std::to_string(t + 2 * day) + "||"},
      {{{"status", "signed"}}, t + 3 * day, "signed|" + std::to_string(t) + "|-|" + std::to_string(t + 3 * day) + "||"},
      {{{"status", "todo"}}, t + 4 * day, "todo|-|-|" + std::to_string(t + 4 * day) + "||"},
      // Keys apply in a fixed order: the status first, then the follow-up, on one instant.
      {{{"followed_up", true}, {"status", "sent"}}, t + 5 * day,
       "sent|" + std::to_string(t + 5 * day) + "|" + std::to_string(t + 5 * day + week) + "|" +
           std::to_string(t + 5 * day) + "||"},
      {{{"status", "replied"}}, t + 6 * day, "replied|" + std::to_string(t + 5 * day) + "|-|" + std::to_string(t + 6 * day) + "||"},
      // A follow-up on a pitch that is not out changes nothing.
      {{{"followed_up", true}}, t + 7 * day, "replied|" + std::to_string(t + 5 * day) + "|-|" + std::to_string(t + 6 * day) + "||"},
      {{{"followed_up", "yes"}, {"status", 5}, {"subject", " x "}, {"body", "  \n hi \n "}}, t + 8 * day,
       "replied|" + std::to_string(t + 5 * day) + "|-|" + std::to_string(t + 8 * day) + "|x|hi"},
      {Json::object(), t + 9 * day, "replied|" + std::to_string(t + 5 * day) + "|-|" + std::to_string(t + 8 * day) + "|x|hi"},
  };
  for (const auto& s : steps) {
    auto r = update(s.fields, s.now);
    // Stops at the first refusal, since the later rows would be wrong as a consequence.
    ASSERT_TRUE(r) << s.fields.dump() << ": " << r.error();
    EXPECT_EQ(row(7), s.after) << s.fields.dump();
  }
  // The two steps that leave the row as it was, the follow-up on a replied pitch and the empty
  // object, still announce a change.
  EXPECT_EQ(changed(), std::size(steps));
}

TEST_F(CatalogPitchesTest, RefusedStatusWritesNothing) {
  pitch();
  ok("catalog_update_pitch", {{"id", 7}, {"fields", {{"subject", "old"}}}});
  const std::string before = row(7);
  // The status must match exactly: neither case nor surrounding spaces are forgiven. The subject
  // sent along must not be written either.
  for (const char* bad : {"Sent", "done", "", " sent"})
    EXPECT_EQ(error("catalog_update_pitch", {{"id", 7}, {"fields", {{"status", bad}, {"subject", "x"}}}}), "Unknown status");
  EXPECT_EQ(row(7), before);
  // A status change on an unknown id fails, while texts and a follow-up on the same id succeed
  // without touching a row.
  EXPECT_EQ(error("catalog_update_pitch", {{"id", 99}, {"fields", {{"status", "sent"}}}}), "Query returned no rows");
  EXPECT_TRUE(ok("catalog_update_pitch", {{"id", 99}, {"fields", {{"subject", "x"}, {"followed_up", true}}}}).is_null());
  EXPECT_FALSE(error("catalog_update_pitch", {{"id", 7}, {"fields", Json::array()}}).empty());
  // One event from setting "old" and one from the call on id 99; the refused calls announce
  // nothing.
  EXPECT_EQ(changed(), 2u);
}

TEST_F(CatalogPitchesTest, TextsAreTrimmedAndCutByCharacters) {
  pitch();
  std::string body;
  // "é" is one character but two bytes in UTF-8, so 6001 of them cut to 6000 characters leave
  // 12000 bytes. A cut by bytes would give other numbers.
  for (int i = 0; i < 6001; ++i) body += "é";
  ok("catalog_update_pitch", {{"id", 7}, {"fields", {{"body", body}, {"subject", std::string(301, 's')}}}});
  auto c = lib->conn.lock();
  EXPECT_EQ(c->query_text("SELECT length(body)||'|'||length(CAST(body AS BLOB))||'|'||length(subject) FROM cat_pitches")
                ->value_or(""),
            "6000|12000|300");
}

TEST_F(CatalogPitchesTest, AddKeepsExistingPitchesAndStopsAtAMissingContact) {
  sql("INSERT INTO cat_pitches(id, song_id, contact_id, status, subject, sent_at, updated_at) "
      "VALUES(7, 1, 1, 'sent', 'kept', 5, 6)");
  // Contact 1 already has a pitch and contact 2 is named twice, so one row is new. The existing
  // pitch keeps its status, dates and subject.
  EXPECT_EQ(ok("catalog_add_pitches", {{"songId", 1}, {"contactIds", {1, 2, 2}}}), 1);
  EXPECT_EQ(row(7), "sent|5|-|6|kept|");
  EXPECT_EQ(ok("catalog_add_pitches", {{"songId", 1}, {"contactIds", Json::array()}}), 0);
  // A song id without a row is accepted; the contact is what the foreign key refuses further down.
  EXPECT_EQ(ok("catalog_add_pitches", {{"songId", 404}, {"contactIds", {1}}}), 1);
  EXPECT_EQ(changed(), 3u);

  sql("DELETE FROM cat_pitches");
  EXPECT_EQ(error("catalog_add_pitches", {{"songId", 1}, {"contactIds", {1, 2, 999}}}), "FOREIGN KEY constraint failed");
  auto c = lib->conn.lock();
  EXPECT_EQ(c->query_int("SELECT count(*) FROM cat_pitches WHERE status='todo' AND sent_at IS NULL")->value_or(-1), 2);
  EXPECT_EQ(changed(), 3u);
}

TEST_F(CatalogPitchesTest, RemoveAndLink) {
  pitch();
  EXPECT_TRUE(ok("catalog_remove_pitch", {{"id", 7}}).is_null());
  EXPECT_TRUE(ok("catalog_remove_pitch", {{"id", 7}}).is_null());
  EXPECT_EQ(row(7), "<none>");

  // The lock is a temporary that ends with the return, so the commands between the reads can take
  // the connection.
  auto link = [&] { return lib->conn.lock()->query_text("SELECT pitch_link FROM songs WHERE id=1")->value_or("?"); };
  // The link is trimmed and given a scheme, and the answer is the text as stored.
  EXPECT_EQ(ok("catalog_set_link", {{"songId", 1}, {"link", " example.com/demo "}}), "https://example.com/demo");
  EXPECT_EQ(link(), "https://example.com/demo");
  EXPECT_EQ(error("catalog_set_link", {{"songId", 1}, {"link", "nodot"}}), "That link doesn't look right.");
  EXPECT_EQ(link(), "https://example.com/demo");
  // An unknown song still gets the tidied link as its answer.
  EXPECT_EQ(ok("catalog_set_link", {{"songId", 404}, {"link", "x.io/y"}}), "https://x.io/y");
  EXPECT_EQ(ok("catalog_set_link", {{"songId", 1}, {"link", "   "}}), "");
  EXPECT_EQ(link(), "");
  // Two removals, the second of a row already gone, and three accepted links; the refused one
  // doesn't count.
  EXPECT_EQ(changed(), 5u);
}

TEST(CatalogOpen, EncodingAndAddresses) {
  EXPECT_EQ(catalog::percent_encode("Hi there\n& é+%[LINK]\r=?@~._-AZaz09"),
            "Hi%20there%0A%26%20%C3%A9%2B%25%5BLINK%5D%0D%3D%3F%40~._-AZaz09");
  // An email wins over the link, and the link is used unencoded when there is no email. "Mail"
  // with a capital goes to the webmail form, so the setting is compared exactly. "-" stands for no
  // address at all.
  struct Case {
    std::string email, link, mail, address;
  } cases[] = {
      {"demo@acme.com", "https://f.io", "mail", "mailto:demo@acme.com?subject=S%20s&body=B"},
      {"demo@acme.com", "", "Mail", "https://mail.google.com/mail/?view=cm&fs=1&to=demo%40acme.com&su=S%20s&body=B"},
      {"demo@acme.com", "", "gmail", "https://mail.google.com/mail/?view=cm&fs=1&to=demo%40acme.com&su=S%20s&body=B"},
      {"x@y.io?bcc=spy%40evil.io", "", "mail", "mailto:x@y.io%3Fbcc%3Dspy%2540evil.io?subject=S%20s&body=B"},
      {"a+tag@x.io", "", "mail", "mailto:a+tag@x.io?subject=S%20s&body=B"},
      {"o'n!$(*),;:@x.io", "", "mail", "mailto:o'n!$(*),;:@x.io?subject=S%20s&body=B"},
      {"a#b&c=d/é@x.io", "", "mail", "mailto:a%23b%26c%3Dd%2F%C3%A9@x.io?subject=S%20s&body=B"},
      {"", "https://form.io/a b", "mail", "https://form.io/a b"},
      {"", "", "mail", "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog::pitch_address(c.email, c.link, "S s", "B", c.mail).value_or("-"), c.address) << c.email;
}

}  // namespace
}  // namespace keldrin::testing
