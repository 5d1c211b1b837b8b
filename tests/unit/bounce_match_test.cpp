// Tying an exported file to a song by its name: the rules in their order, each over a small
// library of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bounces/match.h"
#include "library/group.h"
#include "test_app.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;

// A set of a song; the song is named by its label up to "#" ("Echo#hidden" is a hidden song
// named Echo, distinct from a song labelled "Echo").
struct SetRow {
  std::string song;
  std::string path;  // empty: the song has no set
  // Decides between sets of one name, and between songs whose matching names are equally long; the
  // larger value is the newer set.
  std::int64_t mtime = 1;
};

// An expected song without a set path means the file is tied to the song alone; both empty means
// no match at all.
struct Case {
  std::string what;
  std::vector<SetRow> sets;
  std::string file;
  std::string folder;
  std::optional<std::string> song;      // label of the expected song
  std::optional<std::string> set_path;  // expected set path
};

class BounceMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = app.open_library();
    ASSERT_TRUE(lib);
  }

  // Rebuilds the library from the rows; answers the song id of each label.
  std::map<std::string, std::int64_t> fill(const std::vector<SetRow>& rows) {
    std::map<std::string, std::int64_t> ids;
    auto c = lib->conn.lock();
    // Sets go first because they refer to songs by song_id.
    EXPECT_TRUE(c->exec("DELETE FROM sets; DELETE FROM songs;"));
    for (const auto& r : rows) {
      // Rows sharing a label add sets to one song. "Echo" and "Echo#hidden" are different labels,
      // so they make two songs with the same name and group key.
      if (!ids.contains(r.song)) {
        const auto hash = r.song.find('#');
        const std::string name = r.song.substr(0, hash);
        // Without a "#" find gives npos: substr(0, npos) keeps the whole label, and the first
        // condition stops substr(npos), which would throw.
        const bool hidden = hash != std::string::npos && r.song.substr(hash) == "#hidden";
        EXPECT_TRUE(c->execute(
            "INSERT INTO songs(name, folder, group_key, created_at, hidden) VALUES(?1, '/f', ?2, 0, ?3)", name,
            library::group_key(name).first, hidden ? 1 : 0));
        ids[r.song] = c->last_insert_rowid();
      }
      if (r.path.empty()) continue;
      const fs::path p(r.path);
      const std::string file = p.filename().string();
      // A set's key comes from its file stem, not from the song's name, so Echo can own old.als,
      // and a file called Echo then finds the song but no set.
      EXPECT_TRUE(c->execute(
          "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, first_seen) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 1, 0)",
          r.path, ids[r.song], p.parent_path().string(), file,
          library::group_key(bounces::stem_of(file)).first, r.mtime));
    }
    return ids;
  }

  TempDir tmp;
  keldrin::testing::TestApp app;
  std::shared_ptr<Library> lib;
};

TEST(BounceNumbers, DigitRunsWithoutLeadingZerosAndCodePointDistance) {
  // Each run loses its leading zeros, so 02 equals 2 and 007 equals 7; a run of zeros alone, as in
  // mix00, remains as an empty string instead of vanishing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"Night Ride 02 take 3 (2024)", {"2", "3", "2024"}},
      {"mix00-007b", {"", "7"}},
      {"Night Ride", {}},
      {"Track \xd9\xa3", {}},  // an Arabic-Indic three is no digit here
  };
  for (const auto& [text, want] : runs) EXPECT_EQ(bounces::numbers(text), want) << text;

  EXPECT_EQ(bounces::edit_distance("kitten", "sitting"), 3u);
  // Counted in bytes this would be 2: one replaced and one removed.
  EXPECT_EQ(bounces::edit_distance("caf\xc3\xa9", "cafe"), 1u);  // one character, two bytes
  EXPECT_EQ(bounces::edit_distance("", "abc"), 3u);

  // Only the last extension goes, and a name that merely starts with a dot has none.
  EXPECT_EQ(bounces::stem_of("Night Ride.final.wav"), "Night Ride.final");
  EXPECT_EQ(bounces::stem_of(".wav"), ".wav");
  EXPECT_EQ(bounces::stem_of("noext"), "noext");
}

// The cases go from an equal set name, through a near one, to the group key and to song names
// found inside the file name. Only the two set-name rules give a set path; the others answer the
// song alone.
TEST_F(BounceMatch, TheFirstRuleThatAnswersWins) {
  // Worked distances for the near rule: Night Ride 02 becomes Night Rider 2 by adding r and
  // dropping 0, two edits, and both hold the number 2. Night Ride 12 and 13 are one edit apart but
  // differ in number. Night Rid is one edit from both Ride and Rida, a tie that matters only
  // between different songs. Night Ridax is one edit from Rida and two from Rides.
  const std::vector<Case> cases = {
      {"same set name in the file's own folder beats a newer one elsewhere",
       {{"A", "/a/night ride.als", 1}, {"B", "/b/Night Ride.als", 9}},
       "Night Ride.wav", "/a", "A", "/a/night ride.als"},
      {"without a folder the newest set of that name decides",
       {{"A", "/a/night ride.als", 1}, {"B", "/b/Night Ride.als", 9}},
       "Night Ride.wav", "", "B", "/b/Night Ride.als"},
      {"one letter off gives the near set", {{"A", "/p/Night Ride.als"}}, "Night Rde.wav", "/x", "A",
       "/p/Night Ride.als"},
      {"numbers equal after leading zeros, two edits", {{"A", "/p/Night Rider 2.als"}}, "Night Ride 02.wav", "",
       "A", "/p/Night Rider 2.als"},
      {"other numbers never near; the group still links the song", {{"A", "/p/Night Ride 13.als"}},
       "Night Ride 12.wav", "", "A", std::nullopt},
      {"seven characters are too short for the near rule", {{"A", "/p/Sunrise.als"}}, "Sunrisx.wav", "",
       std::nullopt, std::nullopt},
      {"two songs equally near: none of them",
       {{"A", "/p/Night Ride.als"}, {"B", "/q/Night Rida.als"}},
       "Night Rid.wav", "", std::nullopt, std::nullopt},
      {"the nearer of two songs wins",
       {{"A", "/p/Night Rides.als"}, {"B", "/q/Night Rida.als"}},
       "Night Ridax.wav", "", "B", "/q/Night Rida.als"},
      {"two near sets of one song: the first stays",
       {{"A", "/p/Night Ride.als"}, {"A", "/q/Night Rida.als"}},
       "Night Rid.wav", "", "A", "/p/Night Ride.als"},
      {"non-ASCII case: no set match, only the group",
       {{"\xc3\x89t\xc3\xa9 Song", "/p/\xc3\x89t\xc3\xa9 Song.als"}},
       "\xc3\xa9t\xc3\xa9 song.wav", "", "\xc3\x89t\xc3\xa9 Song", std::nullopt},
      {"song of the same name, visible first",
       {{"Echo#hidden", "/h/old.als"}, {"Echo", "/v/new.als"}}, "ECHO.wav", "", "Echo", std::nullopt},
      {"a hidden song by its name when it is the only one", {{"Echo#hidden", "/h/old.als"}}, "echo.wav", "",
       "Echo#hidden", std::nullopt},
      {"a song without a set is never the answer", {{"Lonely", ""}}, "Lonely.wav", "", std::nullopt,
       std::nullopt},
      {"a song name as whole words inside the file name", {{"Echo", "/v/x.als"}}, "Echo final master.wav", "",
       "Echo", std::nullopt},
      {"hidden songs are never found inside a name", {{"Echo#hidden", "/h/x.als"}}, "Echo final master.wav",
       "", std::nullopt, std::nullopt},
      {"part of a word is no match", {{"Echo", "/v/x.als"}}, "Echoes final.wav", "", std::nullopt,
       std::nullopt},
      {"three-byte keys are never looked for", {{"Sun", "/s/x.als"}}, "Sun final.wav", "", std::nullopt,
       std::nullopt},
      {"the longest song name wins", {{"Night", "/n/a.als"}, {"Night Drive", "/d/b.als"}},
       "Night Drive mix 4.wav", "", "Night Drive", std::nullopt},
      {"equal lengths: the song with the newer set",
       {{"Blue Moon", "/m/a.als", 5}, {"Blue Moan", "/m/b.als", 7}},
       "Blue Moon Blue Moan x.wav", "", "Blue Moan", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto ids = fill(tc.sets);
    std::optional<bounces::SongMatch> got;
    {
      // match_song works on the locked connection it is given; fill() has already released its own
      // lock.
      auto c = lib->conn.lock();
      got = bounces::match_song(*c, tc.file, tc.folder);
    }
    std::optional<bounces::SongMatch> want;
    // at() throws when a case expects a label that none of its rows define, so a typo cannot pass
    // as no match.
    if (tc.song) want = bounces::SongMatch{ids.at(*tc.song), tc.set_path};
    EXPECT_EQ(got, want) << tc.what << ": got song " << (got ? std::to_string(got->song_id) : "none")
                         << " set " << (got ? got->set_path.value_or("none") : "");
  }
}

}  // namespace
