// Captions for each network, YouTube titles and the text keys of captions and hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "content/captions.h"
#include "content/schema.h"
#include "content/text_keys.h"
#include "test_util.h"

namespace keldrin {
namespace {

using namespace content;

// Built once and kept for the whole run, so the reference stays valid and the timing tests do not
// pay for compiling the pattern. Empty settings select the built-in pattern.
const RE2& default_cta() {
  static const auto re = cta_of(Json::object());
  return *re;
}

// The path comes from the source tree, so the tests run from any directory. A missing or malformed
// file makes the parse throw, which fails the test instead of skipping the vectors.
Json vectors() {
  std::ifstream f(std::string(KELDRIN_SOURCE_DIR) + "/tests/fixtures/caption_vectors.json");
  return Json::parse(f);
}

// A vector without a text pattern passes null, so that it runs under the default. value() is used
// for the check because indexing a missing key of a const object is not allowed.
std::unique_ptr<RE2> pattern_of(const Json& c) {
  return cta_of(Json{{"cta_regex", c.value("pattern", Json()).is_string() ? c["pattern"] : Json(nullptr)}});
}

TEST(ContentCaptions, SharedVectors) {
  Json v = vectors();
  for (const auto& c : v["clean_caption"])
    EXPECT_EQ(clean_caption(c["input"].get<std::string>(), *pattern_of(c)), c["expected"]) << c.dump();
  for (const auto& c : v["caption_for"]) {
    // A null keyword in the file becomes no keyword, which is kept apart from an empty one.
    std::optional<std::string> keyword;
    if (c["keyword"].is_string()) keyword = c["keyword"].get<std::string>();
    EXPECT_EQ(caption_for(c["network"].get<std::string>(), c["input"].get<std::string>(), keyword,
                          c["template"].get<std::string>(), *pattern_of(c)),
              c["expected"])
        << c.dump();
  }
  for (const auto& c : v["first_line"]) EXPECT_EQ(first_line(c["input"].get<std::string>()), c["expected"]) << c.dump();
  for (const auto& c : v["hashtags"]) EXPECT_EQ(Json(hashtags(c["input"].get<std::string>())), c["expected"]) << c.dump();
  for (const auto& c : v["yt_title"]) EXPECT_EQ(yt_title(c["input"].get<std::string>()), c["expected"]) << c.dump();
}

// The setting is trimmed before use and a number is taken as its digits. A pattern that does not
// compile, such as one with an open bracket, falls back to the default and is not an error.
TEST(ContentCaptions, PatternOfTheSettings) {
  EXPECT_EQ(cta_of(Json{{"cta_regex", "  (?i)link  "}})->pattern(), "(?i)link");
  EXPECT_EQ(cta_of(Json{{"cta_regex", "(dm"}})->pattern(), R"((?i)\bdm me\b)");
  EXPECT_EQ(cta_of(Json::object())->pattern(), R"((?i)\bdm me\b)");
  EXPECT_EQ(cta_of(Json{{"cta_regex", "  "}})->pattern(), R"((?i)\bdm me\b)") << "an empty pattern matches every line";
  EXPECT_EQ(cta_of(Json{{"cta_regex", 7}})->pattern(), "7");
}

// The limit counts code points: cutting at 3 keeps two é and the note, which is 8 bytes. Trailing
// blanks go only when something was cut, so a text of exactly n characters comes back as it was.
TEST(ContentCaptions, CutToCharacters) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* out;
  };
  const Case cases[] = {
      {"abc  ", 5, "abc  "},     // exactly n: unchanged, spaces and all
      {"abc   x", 5, "abc"},     // longer: cut, then trailing blanks go
      {"éé🎵x", 3, "éé🎵"},      // characters, not bytes
      {"🎵🎵", 1, "🎵"},
      {"", 0, ""},
      {"a", 0, ""},
      {"ab\xff", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out) << c.text << " " << c.n;
}

// Holds a small migrated database with one song for each way a call-to-action line can be found or
// missing. Variants 10 to 17 pair those songs with their own lines, and video 5 has no song.
class CaptionVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(tmp / "library.db");
    ASSERT_TRUE(c);
    conn = std::move(*c);
    // The tables come from the real migration, so the rows below also have to satisfy its
    // constraints.
    ASSERT_TRUE(content::migrate(conn));
    ASSERT_TRUE(conn.exec(R"(
      INSERT INTO c_songs(id, title, created_at, dm_keyword, cta_line) VALUES
        (1, 'With line', 0, ' drop ', 'Send {keyword}'),
        (2, 'Needs keyword', 0, '  ', 'Send {keyword}'),
        (3, 'Plain line', 0, NULL, 'Link in bio'),
        (4, 'Keyword only', 0, 'vip', NULL);
      INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES
        (1, '/1', 1, 0), (2, '/2', 2, 0), (3, '/3', 3, 0), (4, '/4', 4, 0), (5, '/5', NULL, 0);
      INSERT INTO c_variants(id, video_id, variant_no, cta) VALUES
        (10, 4, 1, ''), (11, 4, 2, 'Link {keyword}'), (12, 1, 1, NULL), (13, 2, 1, NULL),
        (14, 3, 1, NULL), (15, 4, 3, NULL), (16, 5, 1, NULL), (17, 4, 4, '   ');)"));
  }
  // The caption has a text and a tag block, so the expected results show where the line goes:
  // after the blank line and directly above the tags.
  std::string for_variant(std::int64_t id, const char* network = "instagram") {
    return caption_for_variant(conn, settings, network, id, "Out now\n\n#a", default_cta());
  }
  // Stands before the connection so that it is destroyed after it, and the database is closed
  // before its folder goes.
  TempDir tmp;
  db::Connection conn;
  // The blanks around the template show that the finished line is trimmed.
  Json settings = {{"cta_template", " DM me {keyword} "}};
};

// A version's own line wins even when blank, and is never filled in; only NULL passes on to the
// song. Variant 12 puts ' drop ' into 'Send {keyword}', giving 'Send  drop ' and, after trimming
// the ends, two inner spaces. Variant 13 has a keyword of blanks, so neither the song's line nor
// the template can be used.
TEST_F(CaptionVariantTest, TheVersionFirstThenTheSongThenTheTemplate) {
  struct Case {
    std::int64_t variant;
    const char* out;
  };
  const Case cases[] = {
      {10, "Out now\n\n#a"},                     // blank own line: none, even with a song keyword
      {17, "Out now\n\n#a"},
      {11, "Out now\n\nLink {keyword}\n#a"},     // own line as written
      {12, "Out now\n\nSend  drop\n#a"},         // song line, keyword put in untrimmed, ends trimmed
      {13, "Out now\n\n#a"},                     // song line needs a keyword it lacks: template, no keyword
      {14, "Out now\n\nLink in bio\n#a"},
      {15, "Out now\n\nDM me vip\n#a"},          // the template with the song's keyword
      {16, "Out now\n\n#a"},                     // no song
      {99, "Out now\n\n#a"},                     // no version
  };
  for (const auto& c : cases) EXPECT_EQ(for_variant(c.variant), c.out) << c.variant;
  // TikTok gets the caption alone, although the same variant has a line on Instagram.
  EXPECT_EQ(for_variant(12, "tiktok"), "Out now\n\n#a");
  // The template gets the keyword trimmed.
  ASSERT_TRUE(conn.exec("UPDATE c_songs SET cta_line=NULL WHERE id=1"));
  // One space where the song's own line gave two, because this path trims the keyword before
  // putting it in.
  EXPECT_EQ(for_variant(12), "Out now\n\nDM me drop\n#a");
  // Database errors count as nothing stored.
  ASSERT_TRUE(conn.exec("DROP TABLE c_posts; DROP TABLE c_variants"));
  // A failed query must still give a usable caption, so the text comes back without a line and
  // without an error.
  EXPECT_EQ(for_variant(12), "Out now\n\n#a");
}

// norm lower-cases and turns each run of other characters into one space, with a space at both
// ends even for empty text. hook_key takes the first line with text, cuts the tags at its end and
// normalises the rest. riff_line takes strictly the first line, so a line of tags gives nothing
// even if text follows.
TEST(ContentTextKeys, OneTable) {
  EXPECT_EQ(norm(""), "  ");
  EXPECT_EQ(norm("!!"), "  ");
  EXPECT_EQ(norm("Don't STOP!!"), " don t stop ");
  EXPECT_EQ(norm("Été 2024"), " été 2024 ");
  EXPECT_EQ(norm("ΟΔΟΣ"), " οδος ");
  EXPECT_EQ(norm("Ⅻ ½"), " ⅻ ½ ");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(norm("a\xff" "b"), " a b ");
  EXPECT_EQ(norm("東京\u3000タワー"), " 東京 タワー ");

  EXPECT_EQ(hook_key("POV: you bounced the track at 3am #producer #fyp\nmore"), "pov you bounced the track at 3am");
  // Only tags at the end are dropped; one at the start stays as a word, without its sign.
  EXPECT_EQ(hook_key("#fyp when the drop hits"), "fyp when the drop hits");
  EXPECT_EQ(hook_key("\n\n  Hello World  \nx"), "hello world");
  EXPECT_EQ(hook_key("\n \n"), "");
  EXPECT_EQ(hook_key("a#b c"), "a b c");

  // The score is the share of the second text's words that occur in the first. Here go, go and
  // home are three words and both go's are found, which gives 2/3. The order of the arguments
  // therefore matters.
  EXPECT_DOUBLE_EQ(hook_sim("go now", "go go home"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(hook_sim("a big drop", "big drop tonight"), 2.0 / 3.0);
  // The lone letter a is not counted, so big and drop are two of two. Texts made only of such
  // letters have nothing to count and score 0, not a division by zero.
  EXPECT_DOUBLE_EQ(hook_sim("big drop tonight", "a big drop"), 1.0);
  EXPECT_DOUBLE_EQ(hook_sim("a b c", "a b c"), 0.0);
  EXPECT_DOUBLE_EQ(hook_sim("", "big drop"), 0.0);
  EXPECT_DOUBLE_EQ(hook_sim("3 é", "3 é x"), 1.0);

  EXPECT_EQ(riff_line("Late night beats   in the studio #music #producer"), "Late night beats in the studio");
  EXPECT_EQ(riff_line("#music #producer\nLater text"), "");
  // A sign at the end of a word is no hashtag, so C# survives.
  EXPECT_EQ(riff_line("Learning C# today"), "Learning C# today");
  EXPECT_EQ(riff_line("\u00a0Hi\u3000there 🎵 #x"), "Hi there 🎵");
}

// valid_utf8 leaves good text as it is, so any difference means the text held a bad sequence.
bool valid(const std::string& s) { return valid_utf8(s) == s; }

template <class F>
double ms_of(F&& f) {
  // A steady clock is used because a change of the system time during a run would spoil the
  // measurement.
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST(ContentCaptionsHostile, PatternsAndTextsStayLinear) {
  // Nested repeats with an end anchor are the classic trap for backtracking engines: with the b at
  // the end no match exists, and such an engine would try every way of splitting the run of a's.
  auto evil = cta_of(Json{{"cta_regex", "(a+)+$"}});
  std::string line = std::string(100'000, 'a') + "b";
  RE2::PartialMatch(line, *evil);  // warm the pattern's caches
  std::string out;
  double took = ms_of([&] { out = clean_caption(line, *evil); });
  // Writes to the same variable, so the comparison that follows checks the default pattern's
  // result: a line without a match comes back unchanged.
  double plain = ms_of([&] { out = clean_caption(line, default_cta()); });
  EXPECT_EQ(out, line);
  // Under 10 ms in a release build (see the benchmark); here, sanitizers on, no slower than a plain
  // pattern by much. A backtracking engine would not return at all.
  EXPECT_LT(took, 4 * plain + 20.0);

  // Half a megabyte and an eighth of one: linear work takes about four times as long, a step
  // that grows with the square sixteen times.
  const std::string megs[] = {std::string(1 << 19, '\n'), std::string(1 << 19, '#'), std::string(1 << 19, '\xff')};
  for (const auto& m : megs) {
    std::string part = m.substr(0, m.size() / 4);
    auto run = [&](const std::string& t) {
      return ms_of([&] {
        // Volatile, so the compiler cannot drop the calls whose results are otherwise unused.
        volatile std::size_t sink = 0;
        sink = sink + clean_caption(t, default_cta()).size() + caption_for("instagram", t, "k", "{keyword}", default_cta()).size();
        sink = sink + hashtags(t).size() + first_line(t).size() + yt_title(t).size() + norm(t).size();
        sink = sink + hook_key(t).size() + riff_line(t).size() + truncate_chars(t, 1000).size();
        sink = sink + static_cast<std::size_t>(hook_sim(t, t));
      });
    };
    // The fastest of three runs of each: a shared machine's pauses only ever add time.
    auto fastest = [&](const std::string& t) { return std::min({run(t), run(t), run(t)}); };
    double small = fastest(part), big = fastest(m);
    // The factor 8 lies between the 4 of linear and the 16 of quadratic growth. The extra 50 ms
    // keep very short runs from failing on noise.
    EXPECT_LT(big, 8.0 * small + 50.0) << static_cast<int>(m[0]);
    EXPECT_TRUE(valid(yt_title(m)) && valid(norm(m)) && valid(clean_caption(m, default_cta())));
  }
}

TEST(ContentCaptionsHostile, RandomBytesGiveValidText) {
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(53);
  // Holds the bytes of é, a note and a curly quote one by one, so picks often yield cut or mixed
  // sequences. The literal is split before D, which the hex escape would otherwise swallow.
  const char alphabet[] = "#_ \n\r\t\xc3\xa9\xf0\x9f\x8e\xb5\xff\xc0\x80\xe2\x80\x9c" "DM me{keyword}aZ9";
  for (int round = 0; round < 2000; ++round) {
    std::string t;
    auto len = rng() % 64;
    for (unsigned i = 0; i < len; ++i)
      t += rng() % 4 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng() % 256);
    // The same text also serves as keyword and template, so bad bytes reach each input of the
    // caption.
    for (const std::string& out : {clean_caption(t, default_cta()),
                                   caption_for("instagram", t, t, t, default_cta()), first_line(t), yt_title(t),
                                   truncate_chars(t, rng() % 8), norm(t), hook_key(t), riff_line(t)})
      ASSERT_TRUE(valid(out)) << ::testing::PrintToString(t);
    for (const auto& tag : hashtags(t)) ASSERT_TRUE(valid(tag)) << ::testing::PrintToString(t);
    double sim = hook_sim(t, t);
    // Being compared with itself need not score 1: texts without countable words give 0.
    ASSERT_TRUE(sim >= 0.0 && sim <= 1.0);
  }
}

}  // namespace
}  // namespace keldrin
