// The member's own profile (handle, links, save, pictures, opening links) and other members'
// profiles and the search, against the loopback stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "community_fixture.h"
#include "core/base64.h"
#include "core/local_time.h"
#include "library_fixture.h"

using namespace keldrin;
using fakes::Community;

namespace {

using keldrin::testing::CommunityCommandTest;

// The statistics a saved profile must carry whatever fields the caller passes. Tests append these
// to the other expected names and sort the result, because keys_of lists an object's keys in
// sorted order.
const std::vector<std::string> kStatKeys = {"best_streak", "last_active",    "level",  "posts",          "songs_finished",
                                            "songs_released", "streak",   "studio_minutes", "title", "total_xp"};

// Counts children of this process that have exited but were not waited for. It walks /proc and
// reads each entry's stat line; entries without one, or processes that vanish during the walk, are
// skipped.
int defunct_children() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    // The command name may itself contain spaces or ")", so the search runs from the right. In "12
    // (a) b) Z 7" the last ")" is the one that ends the name, and skipping two characters from it
    // lands on "Z".
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // "Z" marks a defunct process, and the parent check leaves out those that belong to other
    // programs.
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST(CommunityHandles, WhatIsTypedBecomesAHandle) {
  struct Case {
    std::string typed, want;
  };
  // Cleaning lowercases, drops every character other than a-z, 0-9 and "_", and cuts at 20. "À" is
  // dropped rather than turned into "a". Results that are too short, such as "a" or "", are
  // returned as they are: the minimum length is enforced when the profile is saved.
  const std::vector<Case> cases = {
      {"  @@Night_Owl! ", "night_owl"},
      {"@DJ Night-Owl", "djnightowl"},
      {std::string(25, 'a'), std::string(20, 'a')},
      {"@a!", "a"},
      {"\u00a0ÀBC_9\u3000", "bc_9"},
      {"a@b", "ab"},
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(community::clean_handle(c.typed), c.want) << c.typed;
}

TEST(CommunityLinks, OnlyCleanSecureAddressesAreKept) {
  const std::string long_path = "example.com/" + std::string(268, 'p');  // 280 bytes
  ASSERT_EQ(long_path.size(), 280u);
  struct Case {
    std::string name;
    Json value;
    Json want;  // null: dropped
  };
  const std::vector<Case> cases = {
      {"host and path without scheme", " example.com/me ", "https://example.com/me"},
      {"plain prefix", "http://open.spotify.com/artist/1", "https://open.spotify.com/artist/1"},
      {"secure prefix", "https://x.bandcamp.com/?a=1#b", "https://x.bandcamp.com/?a=1#b"},
      {"leading slashes", "////cdn.example.com/x", "https://cdn.example.com/x"},
      {"inner space", "example.com/a b", nullptr},
      {"inner no-break space", "example.com/a\u00a0b", nullptr},
      {"host without a dot", "localhost/x", nullptr},
      {"port", "example.com:8080/x", nullptr},
      {"underscore in the host", "my_site.com", nullptr},
      {"user part", "me@example.com", nullptr},
      {"uppercase scheme", "HTTPS://example.com", nullptr},
      {"other scheme", "javascript:alert(1)", nullptr},
      {"letter outside ASCII", "exämple.com", nullptr},
      {"empty host", "https:///x.com", nullptr},
      {"281 bytes", long_path + "p", nullptr},
      {"280 bytes", long_path, "https://" + long_path},
      {"not a text", 42, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = community::clean_links(Json{{"website", c.value}});
    // A dropped link leaves no key at all, so a null in the table stands for an empty object and
    // not for a null value.
    const Json want = c.want.is_null() ? Json::object() : Json{{"website", c.want}};
    EXPECT_EQ(got, want);
  }
  // Names outside the known set are dropped even when their address is good.
  EXPECT_EQ(community::clean_links(Json{{"spotify", "spotify.com/a"}, {"myspace", "myspace.com/a"}}),
            Json({{"spotify", "https://spotify.com/a"}}));
  // Input that isn't an object gives an empty object rather than an error.
  EXPECT_EQ(community::clean_links(Json::array({"example.com"})), Json::object());
  EXPECT_EQ(community::clean_links("example.com"), Json::object());
  Json all = Json::object();
  for (auto key : {"website", "soundcloud", "spotify", "apple_music", "youtube", "instagram", "tiktok", "bandcamp",
                   "beatport"})
    all[key] = "www.example.com/" + std::string(key);
  // All nine known names must survive together, which catches one missing from the list of
  // accepted names.
  EXPECT_EQ(community::clean_links(all).size(), 9u);
}

// Adds to the shared command fixture a teardown that stops the community code and a shortcut to a
// request's parsed body.
class CommunityProfile : public CommunityCommandTest {
 protected:
  void TearDown() override {
    // Has to run before the base teardown, while what the fixture set up still exists.
    community::stop();
    CommunityCommandTest::TearDown();
  }
  // The index is checked: a request that was never sent throws and fails the test instead of
  // reading past the end.
  Json body_of(std::size_t i) { return Json::parse(fake.seen().at(i).body); }
};

TEST_F(CommunityProfile, SaveSendsTheCleanedRecordWithTheStatsThenSyncsAndTellsTheWindows) {
  sign_in();
  // Signing in has already raised events of its own, so the test compares against this count and
  // not against zero.
  const int before = events("community-changed");
  // A mix of what must be cleaned (the handle and links), kept as given (the null bio and the hide
  // map) and left out (the unknown "admin").
  const Json fields = {{"handle", "  @@Night_Owl! "},
                       {"display_name", "Night Owl"},
                       {"bio", nullptr},
                       {"genres", "techno"},
                       {"is_public", true},
                       {"hide", {{"posts", true}, {"calendar", true}}},
                       {"links", {{"website", "nightowl.fm"}, {"instagram", "a b"}}},
                       {"top_achievements", Json::array({{{"key", "k"}, {"name", "N"}, {"icon", "*"}}})},
                       {"admin", true}};
  Json answer = ok("community_save_profile", {{"fields", fields}});
  const std::string uid = fake.user_id;
  ASSERT_GE(fake.seen().size(), 3u);
  auto save = fake.seen()[0];
  EXPECT_EQ(save.method + " " + save.target, "POST /rest/v1/profiles?on_conflict=id");
  // The save is an upsert on the id: an existing row is merged, and the stored row is returned in
  // the answer.
  EXPECT_EQ(save.header("Prefer"), "resolution=merge-duplicates,return=representation");
  Json sent_rows = Json::parse(save.body);
  ASSERT_EQ(sent_rows.size(), 1u);
  const Json& record = sent_rows[0];
  std::vector<std::string> want = {"bio", "display_name", "genres", "handle", "hide", "id", "is_public", "links",
                                   "top_achievements"};
  want.insert(want.end(), kStatKeys.begin(), kStatKeys.end());
  std::sort(want.begin(), want.end());
  // Compares the complete key list, so a leaked "admin" or a missing statistic both fail. "bio" is
  // there although it is null: a null field is sent on, while an absent one is not.
  EXPECT_EQ(keys_of(record), want);
  EXPECT_EQ(record["handle"], "night_owl");
  EXPECT_EQ(record["id"], uid);
  // "nightowl.fm" gained its scheme, and the link with a space inside was dropped without failing
  // the save.
  EXPECT_EQ(record["links"], Json({{"website", "https://nightowl.fm"}}));
  // Neither `posts` nor `level` was among the fields, so both must have been filled in by the save
  // itself.
  EXPECT_EQ(record["posts"], 0);
  EXPECT_EQ(record["hide"], fields["hide"]);
  EXPECT_EQ(record["level"], 1);
  EXPECT_EQ(answer, record);

  // Then the sync's requests, and one event once it has run.
  EXPECT_EQ(sent().at(1), "GET /rest/v1/profiles?id=eq." + uid + "&select=id,hide");
  EXPECT_EQ(sent().at(2), "PATCH /rest/v1/profiles?id=eq." + uid);
  EXPECT_EQ(sent().back(), "POST /rest/v1/events");
  // Exactly one more: the save and the sync that follows it share a single event.
  EXPECT_EQ(events("community-changed"), before + 1);
  EXPECT_EQ(app.events().back().payload, Json::object());
}

TEST_F(CommunityProfile, WhatTheRecordHoldsForOtherFields) {
  sign_in();
  ok("community_save_profile", {{"fields", Json::object()}});
  std::vector<std::string> want = {"id"};
  want.insert(want.end(), kStatKeys.begin(), kStatKeys.end());
  std::sort(want.begin(), want.end());
  // With no fields given, only the id and the statistics go out. Because the upsert merges,
  // columns that are not sent keep their stored values.
  EXPECT_EQ(keys_of(body_of(0)[0]), want);

  fake.clear();
  ok("community_save_profile", {{"fields", {{"handle", 7}, {"links", "nightowl.fm"}}}});
  // The two bad types are treated differently: a handle that isn't text is left out, while links
  // that aren't an object are sent as an empty object.
  EXPECT_FALSE(body_of(0)[0].contains("handle"));
  EXPECT_EQ(body_of(0)[0]["links"], Json::object());
}

TEST_F(CommunityProfile, RefusedSavesSayWhyAndRunNoSync) {
  EXPECT_EQ(error("community_save_profile", {{"fields", {{"handle", "night_owl"}}}}), "Sign in to the community first");
  sign_in();
  const int before = events("community-changed");
  // "@a!" cleans to "a", one character where three are needed, and is refused before any request.
  EXPECT_EQ(error("community_save_profile", {{"fields", {{"handle", "@a!"}}}}),
            "Your handle needs at least 3 letters or numbers");
  EXPECT_TRUE(fake.seen().empty());

  // Another member already holds the handle. "Night_Owl" collides with it only after cleaning, and
  // the backend's conflict becomes a readable sentence.
  fake.set_rows("profiles", Json::array({{{"id", "someone-else"}, {"handle", "night_owl"}}}));
  EXPECT_EQ(error("community_save_profile", {{"fields", {{"handle", "Night_Owl"}}}}),
            "That handle is taken. Try another one.");
  // A message that names the handle constraint is translated as well; the "disk full" case below
  // shows another message passing through untouched.
  fake.script("POST /rest/v1/profiles", Community::Answer::with(400, R"({"message":"violates check constraint \"handle_check\""})"));
  EXPECT_EQ(error("community_save_profile", {{"fields", {{"handle", "night_owl2"}}}}),
            "Handles are 3 to 20 lowercase letters, numbers or _");
  fake.script("POST /rest/v1/profiles", Community::Answer::with(500, R"({"message":"disk full"})"));
  EXPECT_EQ(error("community_save_profile", {{"fields", Json::object()}}), "disk full");
  // Exactly the three refused saves and nothing after them: a sync would have added its own
  // requests to this list.
  EXPECT_EQ(sent(), std::vector<std::string>(3, "POST /rest/v1/profiles?on_conflict=id"));
  EXPECT_EQ(events("community-changed"), before);
}

TEST_F(CommunityProfile, PicturesAreUploadedAsJpegAndTheProfilePointsAtThem) {
  // 3008 bytes in all, which is not a multiple of 3, so the base64 text ends in padding. The long
  // run of 0xff bytes also makes the text use "/", a character outside letters and digits.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\xff');
  const std::string url = "data:image/png;base64," + base64::encode(bytes);
  EXPECT_EQ(error("community_set_image", {{"kind", "avatar"}, {"dataUrl", url}}), "Sign in to the community first");
  sign_in();
  fake.set_rows("profiles", Json::array({{{"id", fake.user_id}, {"handle", "night_owl"}}}));
  EXPECT_EQ(error("community_set_image", {{"kind", "icon"}, {"dataUrl", url}}), "unknown image");
  EXPECT_EQ(error("community_set_image", {{"kind", "avatar"}, {"dataUrl", base64::encode(bytes)}}), "not an image");
  // "$" is not in the base64 alphabet. Only the presence of an error is checked, not its wording.
  EXPECT_FALSE(error("community_set_image", {{"kind", "avatar"}, {"dataUrl", "data:image/jpeg;base64,ab$="}}).empty());
  EXPECT_TRUE(fake.seen().empty());

  const std::string uid = fake.user_id;
  // The second round replaces the object stored by the first, which must work just as well.
  for (int round = 0; round < 2; ++round) {
    fake.clear();
    Json address = ok("community_set_image", {{"kind", "avatar"}, {"dataUrl", url}});
    ASSERT_TRUE(address.is_string());
    EXPECT_TRUE(std::regex_match(address.get<std::string>(),
                                 std::regex(std::regex_replace(fake.url(), std::regex(R"([.])"), R"(\.)") +
                                            "/storage/v1/object/public/profile-images/" + uid + R"(/avatar\.jpg\?v=\d{10})")))
        << address;
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /storage/v1/object/profile-images/" + uid + "/avatar.jpg");
    EXPECT_EQ(seen[0].header("x-upsert"), "true");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer at-1");
    auto stored = fake.object("profile-images/" + uid + "/avatar.jpg");
    ASSERT_TRUE(stored);
    // The bytes are stored exactly as given. Only the object's name and content type say JPEG,
    // although the data URL said PNG.
    EXPECT_EQ(stored->first, bytes);
    EXPECT_EQ(stored->second, "image/jpeg");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "PATCH /rest/v1/profiles?id=eq." + uid);
    EXPECT_EQ(seen[1].body, dump(Json{{"avatar_url", address}}));
    EXPECT_EQ(fake.rows("profiles")[0]["avatar_url"], address);
  }

  fake.script("POST /storage/v1/object/profile-images/" + uid + "/banner.jpg",
              Community::Answer::with(413, R"({"statusCode":"413","message":"The object exceeded the maximum allowed size"})"));
  fake.clear();
  EXPECT_EQ(error("community_set_image", {{"kind", "banner"}, {"dataUrl", url}}),
            "The object exceeded the maximum allowed size");
  // One request, the upload: after its failure the profile is not patched, so it never points at a
  // picture that wasn't stored.
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(CommunityProfile, OnlyCleanSecureLinksAreOpenedAsOneArgument) {
  FakeDesktop desk(tmp / "bin", false);
  EXPECT_EQ(ok("community_open_link", {{"url", "https://example.com/a;b$(x)"}}), Json(nullptr));
  for (std::string bad : {"http://example.com", "https://exa mple.com", " https://example.com", "https://",
                          "https://localhost/x", "file:///etc/passwd"})
    EXPECT_EQ(error("community_open_link", {{"url", bad}}), "That link can't be opened") << bad;
  // Only the good link may have started the opener, so one call is expected after seven commands.
  auto calls = desk.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // Skips the first element and compares the rest. The ";" and "$(x)" must arrive literally and in
  // one piece, which would not hold if a shell had read the line.
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end()),
            std::vector<std::string>{"https://example.com/a;b$(x)"});
  // The opener was reaped: no child of ours is left defunct.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(defunct_children(), 0);
}

TEST_F(CommunityProfile, AMembersProfileWithItsYearCountsAndFollow) {
  const std::string uid = fake.user_id;
  fake.set_rows("profiles", Json::array({{{"id", "u-owl"}, {"handle", "night_owl"}, {"bio", "hi"}},
                                         {{"id", uid}, {"handle", "beat_maker"}}}));
  // The history reaches back 371 days from the local date. Of the two rows stored below, only
  // today's falls inside it, which is why `days` has one entry.
  const std::string since = local::key(local::today() - date::days(371));
  fake.set_rows("daily_stats", Json::array({{{"user_id", "u-owl"}, {"day", local::key(local::today())}, {"xp", 5}},
                                            {{"user_id", "u-owl"}, {"day", "2000-01-01"}, {"xp", 9}}}));
  fake.set_rows("follows", Json::array({{{"follower", uid}, {"followee", "u-owl"}},
                                        {{"follower", "u-3"}, {"followee", "u-owl"}},
                                        {{"follower", "u-owl"}, {"followee", "u-3"}}}));

  // Signed out: everything but the viewer's own follow.
  Json p = ok("community_profile", {{"handle", " @Night_Owl "}});
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /rest/v1/profiles?handle=eq.night_owl&select=*",
                        "GET /rest/v1/daily_stats?user_id=eq.u-owl&day=gte." + since +
                            "&select=day,xp,studio_minutes,songs_finished,songs_released,posts&order=day",
                        "GET /rest/v1/follows?followee=eq.u-owl&select=followee",
                        "GET /rest/v1/follows?follower=eq.u-owl&select=follower"}));
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"days", "followers", "following", "i_follow", "is_me", "profile"}));
  EXPECT_EQ(p["profile"], fake.rows("profiles")[0]);
  EXPECT_EQ(p["days"].size(), 1u);
  // The viewer and "u-3" follow the owl, which makes 2; the owl follows "u-3" alone, which makes
  // 1.
  EXPECT_EQ(p["followers"], 2);
  EXPECT_EQ(p["following"], 1);
  EXPECT_EQ(p["i_follow"], false);
  EXPECT_EQ(p["is_me"], false);

  sign_in();
  p = ok("community_profile", {{"handle", "night_owl"}});
  // With a session, the viewer's own follow is asked for right after the history and before the
  // two counts.
  EXPECT_EQ(sent().at(2), "GET /rest/v1/follows?follower=eq." + uid + "&followee=eq.u-owl&select=followee");
  EXPECT_EQ(p["i_follow"], true);
  EXPECT_EQ(p["is_me"], false);

  fake.clear();
  p = ok("community_profile", {{"handle", "beat_maker"}});
  // Four requests again, as when signed out: on one's own profile the question whether the viewer
  // follows it is not sent.
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(p["is_me"], true);
  EXPECT_EQ(p["i_follow"], false);
  EXPECT_EQ(p["followers"], 0);
}

TEST_F(CommunityProfile, ProfileFailures) {
  fake.set_rows("profiles", Json::array({{{"id", "u-owl"}, {"handle", "night_owl"}}}));
  EXPECT_EQ(error("community_profile", {{"handle", "nobody"}}), "No profile with that handle");
  // "!!!" cleans to an empty handle, which must give the same answer as an unknown one.
  EXPECT_EQ(error("community_profile", {{"handle", "!!!"}}), "No profile with that handle");

  // A failing count counts 0; a failing history fails the whole.
  fake.script_if([](const Community::Seen& s) { return s.path == "/rest/v1/follows" && s.query.size() == 2 && s.query[0].first == "followee"; },
                 Community::Answer::with(500, R"({"message":"count is down"})"));
  fake.set_rows("follows", Json::array({{{"follower", "u-3"}, {"followee", "u-owl"}}, {{"follower", "u-owl"}, {"followee", "u-3"}}}));
  Json p = ok("community_profile", {{"handle", "night_owl"}});
  EXPECT_EQ(p["followers"], 0);
  EXPECT_EQ(p["following"], 1);
  fake.script("GET /rest/v1/daily_stats", Community::Answer::with(503, R"({"message":"history is down"})"));
  EXPECT_EQ(error("community_profile", {{"handle", "night_owl"}}), "history is down");
}

TEST_F(CommunityProfile, SearchKeepsOnlyLettersNumbersSpacesAndUnderscores) {
  const std::string cols =
      "select=handle,display_name,avatar_url,level,title,streak,genres,open_to_collab,looking_for,city,last_seen";
  // Builds the expected request for pattern `p`, which is matched against four columns. The
  // collaboration filter goes between the column list and the `or` group, and the order matters
  // because whole targets are compared.
  auto query = [&](const std::string& p, const std::string& collab = "") {
    return "GET /rest/v1/profiles?" + cols + collab + "&or=(handle.ilike." + p + ",display_name.ilike." + p +
           ",genres.ilike." + p + ",city.ilike." + p + ")&order=level.desc&limit=200";
  };
  // The request expected when nothing searchable is left of the text: the most recently seen
  // members, up to 500, instead of a match.
  const std::string list = "GET /rest/v1/profiles?" + cols + "&order=last_seen.desc.nullslast,level.desc&limit=500";
  struct Case {
    Json args;
    std::string want;
  };
  // Each space becomes "*", so "a  b" gives "*a**b*". The cut to 30 characters comes before
  // trimming: 10 spaces and 30 "y" leave 20 "y". Commas, dots and brackets have meaning in the
  // filter syntax, so "x),or=(id.neq.0" must shrink to plain "xoridneq0" and cannot add a
  // condition.
  const std::vector<Case> cases = {
      {{{"q", "a  b"}}, query("*a**b*")},
      {{{"q", std::string(40, 'x')}}, query("*" + std::string(30, 'x') + "*")},
      {{{"q", std::string(10, ' ') + std::string(30, 'y')}}, query("*" + std::string(20, 'y') + "*")},
      {{{"q", "Café, (x)"}}, query("*Caf%C3%A9*x*")},
      {{{"q", "x),or=(id.neq.0"}}, query("*xoridneq0*")},
      {{{"q", "!!! ..."}}, list},
      {{{"q", "dj_1"}, {"collab", true}}, query("*dj_1*", "&open_to_collab=eq.true")},
      {{{"q", ""}, {"collab", true}},
       "GET /rest/v1/profiles?" + cols + "&open_to_collab=eq.true&order=last_seen.desc.nullslast,level.desc&limit=500"},
      {{{"q", "a"}, {"collab", false}}, query("*a*")},
  };
  for (const auto& c : cases) {
    fake.clear();
    ok("community_search", c.args);
    // Comparing the full list also proves that each search sends a single request.
    EXPECT_EQ(sent(), std::vector<std::string>{c.want}) << c.args;
  }
  fake.set_rows("profiles", Json::array({{{"handle", "cafe_x"}, {"display_name", "Café X"}, {"level", 3}},
                                         {{"handle", "other"}, {"level", 9}}}));
  // The match comes through the display name "Café X", whatever its case; the handle "cafe_x" has
  // no accent and would not match by itself.
  Json found = ok("community_search", {{"q", "café"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["handle"], "cafe_x");
}

}  // namespace
