/*
 * Checks two text functions against tables of strings: group_key, which takes a trailing number or
 * version off a name, and normalize, which lower-cases words and joins them with single spaces. In
 * the rows for group_key the key reads as the normalised form of the cut name, so a change to
 * normalize can move names between groups as well. The rows are independent of each other, and
 * each gives an input with its exact expected output.
 */
#include "core/text.h"
#include "library/group.h"

#include <gtest/gtest.h>

using keldrin::library::group_key;
using keldrin::text::normalize;

TEST(GroupKey, NamesOfOneSong) {
  struct Case {
    const char* name;
    // What is left of the name, in its own case and spelling but without outer blanks. Where
    // cutting would leave no word, the name stays whole: "v2" and "-- 12" come back uncut.
    const char* cut;
    // "Halo-12-3" loses just its last number, so the cut is "Halo-12" and the key "halo 12", the
    // hyphen having become a space.
    const char* key;
  } cases[] = {
      {"Night Drive 3", "Night Drive", "night drive"},
      {"Night Drive 12", "Night Drive", "night drive"},
      {"Night Drive v2", "Night Drive", "night drive"},
      {"Night Drive V12", "Night Drive", "night drive"},
      {"Night Drive 3 (Remix)", "Night Drive", "night drive"},
      {"Night Drive 3 Remix", "Night Drive 3 Remix", "night drive 3 remix"},
      {"Night Drive v2 final", "Night Drive", "night drive"},
      {"Night Drive 2 final 14", "Night Drive 2 final", "night drive 2 final"},
      {"Halo 12 Mix 3 Remix", "Halo", "halo"},
      {"Track 07 [alt]", "Track", "track"},
      {"Halo_12", "Halo", "halo"},
      {"Halo-12-3", "Halo-12", "halo 12"},
      {"Halo 3.1", "Halo 3", "halo 3"},
      {"Halo #5", "Halo", "halo"},
      {"Halo (3)", "Halo (3)", "halo 3"},
      {"Hal0 99", "Hal0", "hal0"},
      {"Mix 120 bpm", "Mix", "mix"},
      {"Mix 120bpm", "Mix 120bpm", "mix 120bpm"},
      {"Dev2 Tune", "Dev2 Tune", "dev2 tune"},
      {"2024 Beat", "2024 Beat", "2024 beat"},
      {"v2", "v2", "v2"},
      {"(12)", "(12)", "12"},
      {"Café Noir 2 (Take 2)", "Café Noir", "café noir"},
      {"  Halo 45  ", "Halo", "halo"},
      // Further edges.
      {"", "", ""},
      {" \t\u3000 ", "", ""},
      {"Song 3 4 Mix", "Song 3 4 Mix", "song 3 4 mix"},
      {"Song 1a", "Song 1a", "song 1a"},
      {"Song x5", "Song x5", "song x5"},
      {"Beat v2 Remix", "Beat", "beat"},
      {"Beat 2 Remix", "Beat 2 Remix", "beat 2 remix"},
      {"-- 12", "-- 12", "12"},
      {"Halo {3}", "Halo {3}", "halo 3"},
      {"Halo] 12", "Halo]", "halo"},
      {"Halo) 2", "Halo)", "halo"},
      {"Halo} 2", "Halo}", "halo"},
      {"Halo {[(#._- 2", "Halo", "halo"},
      {"Halo 2 [x", "Halo 2 [x", "halo 2 x"},
      {"Halo 2 ()", "Halo", "halo"},
      {"Halo 2 (", "Halo 2 (", "halo 2"},
      {"Halo Dev2", "Halo Dev2", "halo dev2"},
      {"Halo Vv2", "Halo Vv2", "halo vv2"},
      {"Halo v", "Halo v", "halo v"},
      {"Halo 3\u00A0", "Halo", "halo"},
      {"Halo \u0662\u0663", "Halo \u0662\u0663", "halo \u0662\u0663"},
      {"Halo é2", "Halo é2", "halo é2"},
      {"Halo ²2", "Halo ²2", "halo ²2"},
      {"ÉTÉ 2", "ÉTÉ", "été"},
  };
  for (const auto& c : cases) {
    // The key comes first in the result, while the table lists the cut first; mixing them up would
    // still compile.
    auto [key, cut] = group_key(c.name);
    EXPECT_EQ(cut, c.cut) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// A run of characters that belong to no word becomes one space, and none is left at either end, so
// "__x__" gives "x" and "!!!" gives an empty string.
TEST(GroupKey, Normalize) {
  struct Case {
    const char* text;
    const char* normal;
  } cases[] = {
      {"Café  NOIR!!", "café noir"},
      {"__x__", "x"},
      {"!!!", ""},
      {"", ""},
      {"  Night-Drive_v2.final ", "night drive v2 final"},
      // Full lower-case mappings, one character at a time (no final-sigma context).
      {"İSTANBUL", "i\u0307stanbul"},
      {"ΟΔΟΣ", "οδοσ"},
      {"STRASSE Straße", "strasse straße"},
      {"ÀÉÎÕÜ Ǆ", "àéîõü ǆ"},
      // Letters and numbers of any script are word characters; symbols and marks that are neither
      // only break words.
      {"東京 Ⅻ ½ ٣", "東京 ⅻ ½ ٣"},
      {"a\u00B7b a♪b a€b", "a b a b a b"},
      {"Ｆｕｌｌ", "ｆｕｌｌ"},
      {"tab\there\nnew", "tab here new"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.text), c.normal) << c.text;
}
