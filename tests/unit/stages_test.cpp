/*
 * Checks that the stage ladder is read from the stored setting and that its milestones are found
 * by name. The first test writes the setting through a real library connection and reads it back;
 * the second hands plain name lists to the lookup and needs no database.
 */
#include "activity/stages.h"

#include <gtest/gtest.h>

#include "activity/recent.h"
#include "library_fixture.h"

namespace keldrin {
namespace {

using Names = std::vector<std::string>;

class StageListTest : public LibraryTest {};

TEST_F(StageListTest, StoredLadderOrDefault) {
  const Names& def = progress::default_stages();
  ASSERT_EQ(def.size(), 8u);
  EXPECT_EQ(def[1], "Sketch / Drop");
  struct {
    const char* stored;  // nullptr: no row
    Names ladder;
    const char* master;
  } cases[] = {
      {nullptr, def, "Master"},
      {"[]", def, "Master"},
      {"[\"Idea\", 3]", def, "Master"},
      {"not json", def, "Master"},
      {"{\"a\":\"b\"}", def, "Master"},
      {"[\"Demo\",\"Final\",\"Out\"]", {"Demo", "Final", "Out"}, "Master"},
      {"[\"Demo\",\"MASTER\",\"Out\"]", {"Demo", "MASTER", "Out"}, "MASTER"},
      {"[\"Master Bus\",\"Done\"]", {"Master Bus", "Done"}, "Master"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's value, so that a case reads its own row or, for nullptr, none at
    // all.
    exec("DELETE FROM settings WHERE key='stages'");
    if (c.stored) {
      // This lock ends with the inner block, before the connection is locked again below for
      // reading.
      auto conn = lib->conn.lock();
      ASSERT_TRUE(
          conn->execute("INSERT INTO settings(key, value) VALUES('stages', ?1)", std::string(c.stored)));
    }
    auto conn = lib->conn.lock();
    EXPECT_EQ(progress::stages(*conn), c.ladder) << (c.stored ? c.stored : "no row");
    EXPECT_EQ(game::master_name(*conn), c.master) << (c.stored ? c.stored : "no row");
  }
}

TEST(StageMilestones, MasterAndReadyByName) {
  struct {
    Names names;
    std::optional<std::size_t> master;
    std::size_t ready;
  } cases[] = {
      {progress::default_stages(), 5, 6},
      {{"Demo", "Final", "Out"}, std::nullopt, 1},
      {{"Only"}, std::nullopt, 0},
      {{}, std::nullopt, 0},
      {{"Idea", "mAsTeR", "READY"}, 1, 2},
      {{"Master Bus", "Mastered", "Done", "End"}, std::nullopt, 2},
      {{"Idea", "Released", "Ready", "Master"}, 3, 2},  // "ready" is looked for before "released"
      {{"Idea", "Released", "Later"}, std::nullopt, 1},
      {{"Master", "Master", "x"}, 0, 1},
  };
  for (const auto& c : cases) {
    // Whole names count and case does not, so "Mastered" is no master. Without a ready or released
    // name, ready falls on the last stage but one: 4 names give 2, and lists of one or none give
    // 0.
    auto m = progress::milestones(c.names);
    EXPECT_EQ(m.master, c.master) << ::testing::PrintToString(c.names);
    EXPECT_EQ(m.ready, c.ready) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace keldrin
