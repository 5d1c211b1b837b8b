/*
 * Checks how video files are paired with stored versions, first piece by piece and then through
 * the command that returns both result lists. Most tests are tables of small files and candidates,
 * built by the helpers near the top and compared with exact proposals, so the order of results,
 * the sure flag and the wording of the reason all count. Pair scoring comes first, then the greedy
 * assignment with its flags and reasons, then the search for originals, which takes the positions
 * of files already matched. A file's text has three states throughout: absent means unread, empty
 * means read with nothing on screen, anything else is the text found.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "content/match.h"
#include "content/text_keys.h"
#include "shell/commands.h"
#include "test_app.h"

namespace keldrin::content {

// Has to stand in the namespace of Proposal: comparing vectors of proposals finds it by
// argument-dependent lookup, which would not search the test namespace below. A field left out
// here is a field the tables cannot fail on.
bool operator==(const Proposal& a, const Proposal& b) {
  return a.id == b.id && a.file == b.file && a.sure == b.sure && a.why == b.why;
}
// GoogleTest finds this by the same lookup and prints readable proposals when a table case fails.
void PrintTo(const Proposal& p, std::ostream* os) {
  *os << "{" << p.id << ", file " << p.file << ", " << (p.sure ? "sure" : "unsure") << ", \"" << p.why
      << "\"}";
}

}  // namespace keldrin::content

namespace keldrin {
namespace {

using content::FileInfo;
using content::Proposal;
using content::Want;

// Dates are in milliseconds, so this is one day.
constexpr std::int64_t kDay = 86'400'000;
// Base date of the tables. It must stay above 0, because a date of 0 or below counts as missing.
constexpr std::int64_t kT0 = 1'750'000'000'000;

// A hook of n words, and a text read off a screen that holds the first k of them (plus noise).
std::string hook_of(int n) {
  // The number makes every word distinct and the case alternates: hook_of(2) is "beatw0 Dropw1 ".
  // That lets a test set a similarity by word counts alone.
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}w{} ", i % 2 ? "Drop" : "beat", i);
  return s;
}
// Similarity is the share of the hook's words that were seen, so the two noise words cost nothing:
// seen_of(3) against hook_of(10) gives 0.3, seen_of(1) against hook_of(2) gives 0.5.
std::string seen_of(int k) { return "@producer " + hook_of(k) + " tiktok"; }

FileInfo file(std::optional<std::string> text, double length, std::int64_t date = kT0) {
  return {"/m/f.mp4", std::move(text), length, date};
}
// The parameters are ordered by how often tests set them, not in field order: the id comes fourth
// here but second in the struct. Wants share video 10 unless told otherwise.
Want want(std::string text, double length, std::int64_t date = kT0, std::int64_t id = 1,
          std::int64_t video = 10, bool has_original = false) {
  return {std::move(text), id, length, date, video, has_original};
}

// A proposal's file is a position in `files`. `expect` is in the order of assignment, best score
// first, not in file order.
struct MatchCase {
  const char* name;
  std::vector<FileInfo> files;
  std::vector<Want> wants;
  std::vector<Proposal> expect;
};
void expect_matches(std::span<const MatchCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(content::match_files(c.files, c.wants), c.expect) << c.name;
}

// The prepared word sets must give the very number that hook_sim gives for the raw strings, hence
// the exact comparison of doubles.
TEST(ContentMatch, WordSetsGiveHookSimExactly) {
  // Repeated words, blanks, punctuation, non-Latin scripts, number-like characters and a byte that
  // is not valid UTF-8. That last literal is split in two because a hex escape would otherwise
  // swallow the following b as a digit.
  const std::vector<std::string> texts = {"go go home",
                                          "go now",
                                          "a big drop",
                                          "big drop tonight",
                                          "",
                                          "  ",
                                          "3 é x",
                                          "3 é",
                                          "ΟΔΟΣ οδος",
                                          "Don't STOP!!",
                                          "don t stop",
                                          "a\xff"
                                          "b c",
                                          "東京\u3000タワー",
                                          "x 1 22 y 1",
                                          "WHEN THE DROP HITS",
                                          "the drop",
                                          "#fyp when the drop hits",
                                          "Ⅻ ½ ⅻ",
                                          "a b c"};
  // Hooks first, then the read texts: a word first met on the hook side still matches later.
  content::WordSets ws;
  std::vector<std::size_t> hooks, seen;
  for (const auto& t : texts) hooks.push_back(ws.add_hook(t));
  for (const auto& t : texts) seen.push_back(ws.add_seen(t));
  // Every text meets every text, itself included, in both roles, since similarity is not
  // symmetric: it is measured against the hook's words.
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = 0; j < texts.size(); ++j)
      EXPECT_EQ(ws.sim(seen[i], hooks[j]), content::hook_sim(texts[i], texts[j]))
          << "seen " << texts[i] << ", hook " << texts[j];
}

// Limits for keeping a pair: an unread file may differ by 0.5 s, a similarity of 0.7 stretches
// that to 1.5 s while 0.6 does not, and read text that shares too little with the hook drops the
// pair even at equal length.
TEST(ContentMatch, PairsKeptByTextLengthAndDate) {
  struct Case {
    const char* name;
    std::optional<std::string> seen;
    std::string hook;
    double d;
    std::int64_t file_date, want_date;
    bool kept;
    // A similarity of -1 means no words were compared, because the file is unread or the hook is
    // blank. These values are ignored when `kept` is false.
    double score = 0, sim = -1, days = 0;
  };
  // A score starts at 1 and loses half the length difference. Two days apart are free, then the
  // loss grows over 45 days up to 1: 24.5 days cost 22.5/45 = 0.5, and 47 or 200 days cost 1. A
  // missing date counts as 999 days. With similarity 0.7 and 0.51 s the score is 1 + 2.1 - 0.255 =
  // 2.845.
  const Case cases[] = {
      {"sim 2/7 dropped", seen_of(2), hook_of(7), 0, kT0, kT0, false},
      {"sim 0.3 kept", seen_of(3), hook_of(10), 0, kT0, kT0, true, 1 - 0.45, 0.3},
      {"read, no text, hooked", "", hook_of(3), 0, kT0, kT0, false},
      {"read, no text, blank hook", "", " \u00a0\n", 0, kT0, kT0, true, 1},
      {"read text, no hook", seen_of(3), "", 0.2, kT0, kT0, true, 0.9},
      {"d 0.5 without text", std::nullopt, hook_of(3), 0.5, kT0, kT0, true, 0.75},
      {"d 0.51 without text", std::nullopt, hook_of(3), 0.51, kT0, kT0, false},
      {"d 0.51 with sim 0.6", seen_of(6), hook_of(10), 0.51, kT0, kT0, false},
      {"d 0.51 with sim 0.7", seen_of(7), hook_of(10), 0.51, kT0, kT0, true, 1 + 2.1 - 0.255, 0.7},
      {"d 1.5 with sim 0.7", seen_of(7), hook_of(10), 1.5, kT0, kT0, true, 1 + 2.1 - 0.75, 0.7},
      {"d 1.51 with sim 1", seen_of(4), hook_of(4), 1.51, kT0, kT0, false},
      {"2 days", std::nullopt, "", 0, kT0, kT0 + 2 * kDay, true, 1, -1, 2},
      {"24.5 days", std::nullopt, "", 0, kT0 + 49 * kDay / 2, kT0, true, 0.5, -1, 24.5},
      {"47 days", std::nullopt, "", 0, kT0, kT0 + 47 * kDay, true, 0, -1, 47},
      {"200 days", std::nullopt, "", 0, kT0, kT0 + 200 * kDay, true, 0, -1, 200},
      {"file date missing", std::nullopt, "", 0, 0, kT0, true, 0, -1, 999},
      {"version date below 0", std::nullopt, "", 0, kT0, -5, true, 0, -1, 999},
  };
  for (const auto& c : cases) {
    // 30.5 and 31.5 are exact in binary, so the cases at 0.5 and 1.5 test the limit itself and not
    // a rounding error.
    auto pairs = content::score_pairs({file(c.seen, 30, c.file_date)}, {want(c.hook, 30 + c.d, c.want_date)});
    // Must be an ASSERT, as the lines below read pairs[0].
    ASSERT_EQ(pairs.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    EXPECT_NEAR(pairs[0].score, c.score, 1e-9) << c.name;
    EXPECT_NEAR(pairs[0].similarity, c.sim, 1e-12) << c.name;
    EXPECT_NEAR(pairs[0].days_apart, c.days, 1e-12) << c.name;
  }
  // A length difference beyond reach drops a pair whatever the words say.
  EXPECT_TRUE(content::score_pairs({file(seen_of(3), 30)}, {want(hook_of(3), 31.6)}).empty());
}

// A lone candidate is sure when the file is unread, however far the dates, or when a half-matching
// hook lies within 7 days; a missing date fails that. With several candidates, a full hook match
// settles it, but half a hook or length alone does not.
TEST(ContentMatch, SureFlags) {
  // In the last case file 0 reaches only id 5, as 30.6 is 0.6 s away. File 1 reaches both, scoring
  // 0.9 and 0.8; file 0 takes id 5 with a score of 1, and file 1 gets id 6 unsure.
  const MatchCase cases[] = {
      {"one pair, no text, months apart",
       {file(std::nullopt, 30, kT0)},
       {want(hook_of(3), 30, kT0 + 90 * kDay, 5)},
       {{5, 0, true, "length ✓ · 90 days apart"}}},
      {"one pair, sim 0.5, 7 days",
       {file(seen_of(1), 30, kT0)},
       {want(hook_of(2), 30, kT0 + 7 * kDay, 5)},
       {{5, 0, true, "hook 50% · length ✓ · 7 days apart"}}},
      {"one pair, sim 0.5, 8 days",
       {file(seen_of(1), 30, kT0)},
       {want(hook_of(2), 30, kT0 + 8 * kDay, 5)},
       {{5, 0, false, "hook 50% · length ✓ · 8 days apart"}}},
      {"one pair, sim 0.5, no date",
       {file(seen_of(1), 30, 0)},
       {want(hook_of(2), 30, kT0, 5)},
       {{5, 0, false, "hook 50% · length ✓"}}},
      {"two pairs, sim 1",
       {file(seen_of(2), 30)},
       {want(hook_of(5), 30, kT0, 5), want(hook_of(2), 30, kT0, 6)},
       {{6, 0, true, "hook ✓ · length ✓ · same day"}}},
      {"two pairs, sim 0.5 the same day",
       {file(seen_of(1), 30)},
       {want(hook_of(2), 30, kT0, 5), want("", 30.4, kT0, 6)},
       {{5, 0, false, "hook 50% · length ✓ · same day"}}},
      {"two pairs, no text",
       {file(std::nullopt, 30)},
       {want("", 30, kT0, 5), want("", 30.2, kT0, 6)},
       {{5, 0, false, "length ✓ · same day"}}},
      // The second file is left one candidate by the first, yet scored two pairs.
      {"two pairs, one taken",
       {file(std::nullopt, 30), file(std::nullopt, 30.2)},
       {want("", 30, kT0, 5), want("", 30.6, kT0, 6)},
       {{5, 0, true, "length ✓ · same day"}, {6, 1, false, "length ✓ · same day"}}},
  };
  expect_matches(cases);
}

// Pairs are taken from the best score down, each file and each candidate once. Ties go to the
// earlier file, then to the earlier candidate.
TEST(ContentMatch, AssignmentOrderAndTies) {
  // In the third case the files score 0.8 and 1 for the same candidate, so the second one gets it.
  // In the last, a full hook match outweighs the 0.6 lost to 1.2 s of length.
  const MatchCase cases[] = {
      {"equal files: the earlier wins, the later is left",
       {file(std::nullopt, 30), file(std::nullopt, 30)},
       {want("", 30, kT0, 5)},
       {{5, 0, true, "length ✓ · same day"}}},
      {"equal candidates: the earlier is taken",
       {file(std::nullopt, 30)},
       {want("", 30, kT0, 5), want("", 30, kT0, 6)},
       {{5, 0, false, "length ✓ · same day"}}},
      {"a better later file takes the candidate",
       {file(std::nullopt, 30.4), file(std::nullopt, 30)},
       {want("", 30, kT0, 5)},
       {{5, 1, true, "length ✓ · same day"}}},
      {"best score first, whatever the file order",
       {file(std::nullopt, 20), file(seen_of(3), 30)},
       {want("", 20, kT0, 5), want(hook_of(3), 30, kT0, 6)},
       {{6, 1, true, "hook ✓ · length ✓ · same day"}, {5, 0, true, "length ✓ · same day"}}},
      {"words beat a closer length",
       {file(seen_of(3), 30)},
       {want("", 30, kT0, 5), want(hook_of(3), 31.2, kT0, 6)},
       {{6, 0, true, "hook ✓ · length ≈ · same day"}}},
  };
  expect_matches(cases);

  // Enough equal pairs that an unstable sort would shuffle them: file i takes candidate i.
  std::vector<FileInfo> files(20, file(std::nullopt, 30));
  std::vector<Want> wants;
  std::vector<Proposal> expect;
  // All 400 pairs score 1. File 0 takes id 100, file 1 finds that taken and gets 101, and so on.
  // None is sure, since each file had 20 candidates.
  for (std::int64_t i = 0; i < 20; ++i) {
    wants.push_back(want("", 30, kT0, 100 + i));
    expect.push_back({100 + i, static_cast<std::size_t>(i), false, "length ✓ · same day"});
  }
  EXPECT_EQ(content::match_files(files, wants), expect);
}

// The reason names only what was compared: no hook part for an unread file, no day part without a
// date.
TEST(ContentMatch, Reasons) {
  struct Case {
    std::optional<std::string> seen;
    std::string hook;
    double d;
    std::int64_t apart;  // ms; below 0: the file's date is missing
    std::string why;
  };
  // The hook gets a tick at 4 of 5 words, while 6 of 13 shows as 46% and 3 of 8, or 37.5%, as 38%.
  // One millisecond short of a day is still "same day", so that test comes before rounding; 2.5
  // days round to 3.
  const Case cases[] = {
      {seen_of(4), hook_of(4), 0, 3 * kDay / 10, "hook ✓ · length ✓ · same day"},
      {seen_of(6), hook_of(13), 0.3, 32 * kDay / 10, "hook 46% · length ✓ · 3 days apart"},
      {seen_of(4), hook_of(5), 1, 0, "hook ✓ · length ≈ · same day"},
      {std::nullopt, hook_of(5), 0, -1, "length ✓"},
      {std::nullopt, "", 0.1, 12 * kDay / 10, "length ✓ · 1 days apart"},
      {std::nullopt, "", 0, kDay - 1, "length ✓ · same day"},
      {std::nullopt, "", 0, kDay, "length ✓ · 1 days apart"},
      // Halves go away from zero.
      {std::nullopt, "", 0, 5 * kDay / 2, "length ✓ · 3 days apart"},
      {seen_of(3), hook_of(8), 0, 0, "hook 38% · length ✓ · same day"},
  };
  for (const auto& c : cases) {
    auto f = file(c.seen, 30, c.apart < 0 ? 0 : kT0 + c.apart);
    auto got = content::match_files({f}, {want(c.hook, 30 + c.d)});
    ASSERT_EQ(got.size(), 1u) << c.why;
    EXPECT_EQ(got[0].why, c.why);
  }
}

// An original is a read file showing no hook, matched by length to a video and not to a version,
// so the id in these proposals is the video's.
TEST(ContentMatch, Originals) {
  // Four wants despite the name: three versions of video 7 within 0.4 s of 20 s, and a single
  // version of video 8 at 40 s.
  const auto three =
      std::vector<Want>{want(hook_of(3), 20, kT0, 1, 7), want("other words here", 20.4, kT0, 2, 7),
                        want("", 19.6, kT0, 3, 7), want(hook_of(2), 40, kT0, 4, 8)};
  struct Case {
    const char* name;
    std::vector<FileInfo> files;
    std::vector<Want> wants;
    // Positions in `files` that already have a match and must not be offered again.
    std::unordered_set<std::size_t> matched;
    std::vector<Proposal> expect;
  };
  // More than one version of fitting length makes the original sure; a single one is proposed but
  // unsure. A length that fits two videos gives nothing, and so does a video that has its
  // original. Where files 1 and 2 both fit video 7, file 1 takes it and file 2 goes without.
  const Case cases[] = {
      {"three versions of one video",
       {file("", 20)},
       three,
       {},
       {{7, 0, true, "no hook on screen · length ✓ · 3 versions"}}},
      {"a watermark is no hook",
       {file("@producer tiktok", 20)},
       three,
       {},
       {{7, 0, true, "no hook on screen · length ✓ · 3 versions"}}},
      {"one version",
       {file("", 40.5)},
       three,
       {},
       {{8, 0, false, "no hook on screen · length ✓ · 1 version"}}},
      {"a hook on screen", {file(seen_of(1), 20)}, three, {}, {}},
      {"two videos", {file("", 20)}, {want("", 20, kT0, 1, 7), want("", 20.5, kT0, 2, 8)}, {}, {}},
      {"the first file wins its video",
       {file(std::nullopt, 20), file("", 20), file("", 20.1), file("", 40)},
       three,
       {},
       {{7, 1, true, "no hook on screen · length ✓ · 3 versions"},
        {8, 3, false, "no hook on screen · length ✓ · 1 version"}}},
      {"a video with its original", {file("", 20)}, {want("", 20, kT0, 1, 7, true)}, {}, {}},
      {"matched files are left out",
       {file("", 20), file("", 20)},
       three,
       {0},
       {{7, 1, true, "no hook on screen · length ✓ · 3 versions"}}},
      {"unread files are left out", {file(std::nullopt, 20)}, three, {}, {}},
      {"no version of the length", {file("", 30)}, three, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content::find_originals(c.files, c.wants, c.matched), c.expect) << c.name;
}

TEST(ContentMatch, EmptyInputs) {
  // These would give both a match and an original if paired with the wants below, so each empty
  // result comes from the empty argument alone.
  const std::vector<FileInfo> files = {file("", 20), file(std::nullopt, 30)};
  const std::vector<Want> wants = {want("", 20), want(hook_of(3), 30)};
  EXPECT_TRUE(content::match_files({}, wants).empty());
  EXPECT_TRUE(content::match_files(files, {}).empty());
  EXPECT_TRUE(content::find_originals({}, wants, {}).empty());
  EXPECT_TRUE(content::find_originals(files, {}, {}).empty());
}

// The same rules through the JSON command, where a null text means unread and an empty string
// means read without text.
TEST(ContentMatch, ProbeAnswersBothLists) {
  testing::TestApp app{shell::probe_commands()};
  // File 0 matches by its words despite the different case. File 1 cannot match a hooked version,
  // having no text, but fits both versions of video 2 as their original. File 2 is unread and near
  // no length, so it appears in neither list.
  Json files = Json::array(
      {Json{{"path", "/m/a.mp4"}, {"text", "THIS DROP HITS DIFFERENT"}, {"length", 30.0}, {"date", kT0}},
       Json{{"path", "/m/b.mp4"}, {"text", ""}, {"length", 20}, {"date", 0}},
       Json{{"path", "/m/c.mp4"}, {"text", nullptr}, {"length", 60}, {"date", kT0}}});
  auto w = [](const char* text, std::int64_t id, double length, std::int64_t video) {
    return Json{{"text", text}, {"variant_id", id},  {"length", length},
                {"date", kT0},  {"video_id", video}, {"has_original", false}};
  };
  Json wants = Json::array({w("this drop hits different", 11, 30.2, 1), w("another hook", 12, 20, 2),
                            w("one more hook", 13, 20.3, 2)});
  auto r = app.call("test_match", Json{{"files", files}, {"wants", wants}});
  ASSERT_TRUE(r) << r.error();
  // Ids differ in kind between the lists: 11 is a version, 2 is a video. Comparing the whole
  // answer also catches extra keys.
  EXPECT_EQ(*r, Json::parse(R"({
    "matches": [{"id": 11, "file": 0, "sure": true, "why": "hook ✓ · length ✓ · same day"}],
    "originals": [{"id": 2, "file": 1, "sure": true, "why": "no hook on screen · length ✓ · 2 versions"}]})"));

  // The entry lacks its text as well, yet the error names the date.
  auto bad = app.call("test_match", Json{{"files", Json::array({Json{{"path", "/x"}, {"length", 1}}})},
                                         {"wants", Json::array()}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `date`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace keldrin
