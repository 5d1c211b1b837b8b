// The request that asks the AI model for descriptions, and the reading of its answer: a golden
// body from a small store, the texts it is made of, the past-post list, and answers good, bad
// and hostile.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <random>

#include "command_fixture.h"
#include "content/descriptions.h"
#include "content/text_keys.h"
#include "content/writer.h"
#include "core/fileio.h"
#include "core/text.h"
#include "library/settings.h"
#include "test_util.h"

namespace keldrin {
namespace {

using testing::CommandTest;
namespace fs = std::filesystem;

#ifdef __SANITIZE_ADDRESS__
// The time limit of the last test applies only when this is false.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Builds request bodies from the fixture's library and the app's data folder, the two places the
// texts come from.
class ContentDescriptionsTest : public CommandTest {
 protected:
  // Overwrites the whole file. The stream is a temporary and closes at the end of the statement,
  // so the text is on disk before the next call reads it.
  void artist(const std::string& doc) { std::ofstream(app.data_dir() / "keldrin.json") << doc; }
  Json body(std::int64_t video, std::optional<std::vector<std::int64_t>> ids = std::nullopt) {
    // Starts as a failure only because the result has to exist outside the block that holds the
    // lock.
    Result<content::DescriptionJob> job = fail("");
    {
      // Reading the store needs the connection; building the body from the finished job does not,
      // so the lock is released first.
      auto c = lib->conn.lock();
      job = content::description_job(*c, video, ids, false);
    }
    EXPECT_TRUE(job) << job.error();
    // After a failure the body is null, and the error has already been recorded above.
    return job ? content::description_body(*job, setup::artist_name(app)) : Json();
  }
};

// Past posts: two that differ only in letter case and spacing, one with only hashtags, one without
// a hook at 1234.9 views, one nobody saw; then the video to write for, on the song "Night Drive".
constexpr const char* kStore = R"sql(
INSERT INTO c_songs(id, title, created_at) VALUES (1, 'Night Drive', 1);
INSERT INTO c_hooks(id, text, created_at) VALUES
  (1, 'POV:  you   finally' || char(10) || 'finish it', 1), (2, 'pov: you finally finish IT', 1),
  (3, 'Bass check', 1), (4, 'Nobody saw this', 1),
  (5, 'when the  drop' || char(9) || 'hits', 1), (6, 'me at 3am "making" beats 😤', 1), (7, '   ', 1);
INSERT INTO c_videos(id, source_path, song_id, created_at) VALUES
  (1, '/v/1', NULL, 1), (2, '/v/2', 1, 1), (3, '/v/3', NULL, 1);
INSERT INTO c_variants(id, video_id, hook_id, variant_no, caption) VALUES
  (11, 1, 1, 1, 'Took me 3 years 🔉' || char(10) || char(10) || '#house #techno'),
  (12, 1, 2, 2, 'took me  3 YEARS 🔉 #house'),
  (13, 1, 3, 3, '#house #techno'),
  (14, 1, NULL, 4, 'late session, again'),
  (15, 1, 4, 5, 'quiet one'),
  (21, 2, 5, 2, ''),
  (22, 2, 6, 1, 'already written'),
  (23, 2, 7, 3, ''),
  (24, 2, NULL, 4, ''),
  (31, 3, 3, 1, '');
INSERT INTO c_posts(id, variant_id, platform, post_type, status) VALUES
  (1, 11, 'tiktok', 'post', 'published'), (2, 11, 'instagram', 'reel', 'published'),
  (3, 12, 'tiktok', 'post', 'published'), (4, 13, 'tiktok', 'post', 'published'),
  (5, 14, 'tiktok', 'post', 'published'), (6, 15, 'tiktok', 'post', 'draft');
INSERT INTO c_metrics(post_id, captured_at_utc, views) VALUES
  (1, 1, 4000), (2, 1, 1000), (3, 1, 9000), (4, 1, 2000), (5, 1, 1234.9);
INSERT INTO settings(key, value) VALUES ('content', '{"genres":" house "}');
)sql";

// Comparing text and not parsed values also fixes key order, spacing and escapes. A deliberate
// change of wording means updating the golden file too.
TEST_F(ContentDescriptionsTest, TheBodyMatchesTheGoldenFileByteForByte) {
  sql(kStore);
  artist(R"({"settings":{"artistName":"  Test Artist "}})");
  auto golden = read_file(fs::path(KELDRIN_SOURCE_DIR) / "tests/fixtures/description_body.json");
  ASSERT_TRUE(golden) << golden.error();
  // Line breaks at the end of the file are dropped, as the body itself has none.
  std::string want = *golden;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(dump(body(2)), want);
}

// The artist's name and genres and the past posts belong to the system text, the hooks to the
// message. A blank or non-text name becomes "the artist", and blank genres leave out the brackets.
// Views are cut and not rounded, so 1234.9 gives 1234. Hooks follow the version number: variant 22
// is version 1 and comes before variant 21, and the versions with a blank hook or none are left
// out.
TEST_F(ContentDescriptionsTest, TheTextsAroundTheArtistThePostsAndTheHooks) {
  sql(kStore);
  struct Case {
    const char* name;
    // A null pointer means the file does not exist, which is a different case from a file with an
    // unusable name.
    const char* data_file;  // nullptr: none
    const char* settings;   // the stored "content" row
    std::int64_t video;
    std::vector<std::string> in_system, not_in_system, in_prompt, not_in_prompt;
  } cases[] = {
      {"no genres", R"({"settings":{"artistName":"Ana"}})", "{}", 2,
       {"for Ana, a music artist. The hook", "Write in Ana's own voice"}, {"a music artist ("}, {}, {}},
      {"genres of only spaces", R"({"settings":{"artistName":"Ana"}})", R"({"genres":" \t "})", 2,
       {"for Ana, a music artist. The hook"}, {"a music artist ("}, {}, {}},
      {"no data file", nullptr, R"({"genres":"house"})", 2, {"for the artist, a music artist (house). The hook"}, {},
       {}, {}},
      {"a blank name", R"({"settings":{"artistName":"  "}})", "{}", 2, {"for the artist,"}, {}, {}, {}},
      {"a name that is no text", R"({"settings":{"artistName":7}})", "{}", 2, {"for the artist,"}, {}, {}, {}},
      {"views lose their fraction", nullptr, "{}", 2, {"| views: 1234\n"}, {"1234.9", "1235"}, {}, {}},
      {"a video without a song", nullptr, "{}", 3, {}, {}, {"1. Bass check\n"}, {"(song:"}},
      {"with a song, on every line", nullptr, "{}", 2, {},
       {},
       {"1. me at 3am \"making\" beats 😤 (song: Night Drive)\n", "2. when the drop hits (song: Night Drive)\n"},
       {"   "}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Without this, a case that wants no data file would read the one left by the case before.
    fs::remove(app.data_dir() / "keldrin.json");
    if (k.data_file) artist(k.data_file);
    // An update is enough because the store already holds the row. The value is placed between
    // single quotes, so a case's settings must not contain one.
    sql(std::string("UPDATE settings SET value='") + k.settings + "' WHERE key='content'");
    Json b = body(k.video);
    // The instructions sit in the first system block and the hooks in the first message, so each
    // text is searched only where it belongs.
    const std::string system = b["system"][0]["text"];
    const std::string prompt = b["messages"][0]["content"];
    for (auto& s : k.in_system) EXPECT_NE(system.find(s), std::string::npos) << s << "\n" << system;
    for (auto& s : k.not_in_system) EXPECT_EQ(system.find(s), std::string::npos) << s;
    for (auto& s : k.in_prompt) EXPECT_NE(prompt.find(s), std::string::npos) << s << "\n" << prompt;
    for (auto& s : k.not_in_prompt) EXPECT_EQ(prompt.find(s), std::string::npos) << s;
  }
}

// With no posts the list is empty, but its heading stays. This store also has no song and no
// settings, so the message holds the bare hook.
TEST_F(ContentDescriptionsTest, WithoutPastPostsTheSystemTextEndsWithItsHeading) {
  sql("INSERT INTO c_hooks(id, text, created_at) VALUES (1, 'a hook', 1);"
      "INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/v/1', 1);"
      "INSERT INTO c_variants(id, video_id, hook_id, variant_no) VALUES (5, 1, 1, 1);");
  Json b = body(1);
  const std::string system = b["system"][0]["text"];
  EXPECT_TRUE(system.ends_with("\n\nPast posts (best first):\n")) << system;
  EXPECT_EQ(b["messages"][0]["content"],
            "Write one description opening for each of these hooks, in the same order:\n1. a hook\n");
}

// The chosen version is numbered from 1 again, whatever its place in the video. An empty list
// selects nothing, while the missing list used elsewhere selects every version with a hook.
TEST_F(ContentDescriptionsTest, TheVersionListPicksOnlyTheGivenVersions) {
  sql(kStore);
  EXPECT_EQ(body(2, std::vector<std::int64_t>{21})["messages"][0]["content"],
            "Write one description opening for each of these hooks, in the same order:\n"
            "1. when the drop hits (song: Night Drive)\n");
  EXPECT_EQ(body(2, std::vector<std::int64_t>{})["messages"][0]["content"],
            "Write one description opening for each of these hooks, in the same order:\n");
}

// ---- The past-post list

content::VersionTotal total(std::optional<std::string> hook, std::string caption, double views) {
  // The hook is optional because a version can have none; the views are fractional, as the stored
  // counts can be.
  content::VersionTotal t;
  t.hook = std::move(hook);
  t.caption = std::move(caption);
  t.views = views;
  return t;
}

// The texts all share one riff and differ in the hook, so distinctness here rests on the hook
// alone.
TEST(RiffExamples, TheMostViewedDistinctPostsUpTo120) {
  std::vector<content::VersionTotal> totals;
  // 200 distinct posts whose views repeat in tens, so equal views must keep the given order.
  for (int i = 0; i < 200; ++i) totals.push_back(total("hook " + std::to_string(i), "riff", (i % 20) * 10.0));
  auto got = content::riff_examples(totals);
  ASSERT_EQ(got.size(), 120u);
  // Views 190 down to 70 take 12 groups of ten; each group in the order it was given.
  std::size_t at = 0;
  // The values 190 down to 80 are twelve, and twelve times ten posts fill the 120 places. For 190
  // the inner loop visits posts 19, 39 and so on to 199, which is the order they were given in; an
  // unstable sort would mix them.
  for (int v = 190; v >= 80; v -= 10)
    for (int i = v / 10; i < 200; i += 20, ++at) {
      ASSERT_LT(at, got.size());
      EXPECT_EQ(got[at].hook, "hook " + std::to_string(i)) << at;
      EXPECT_EQ(got[at].views, v);
    }
  EXPECT_EQ(at, 120u);
}

// Ordering by views comes before dropping duplicates, so the most viewed copy supplies the text
// shown: the 9-view "straße NACHT" stands for the 5-view one too. The two posts with the most
// views, 100 and 99, are missing because nothing is left of them without tags and blanks.
TEST(RiffExamples, KeysFoldCaseAndSpaceAndEmptyPostsAreLeftOut) {
  const std::vector<content::VersionTotal> totals = {
      total("Straße  Nacht", "Ça VA", 5),
      total("STRASSE nacht", "ça va", 50),    // full case folding is not lower-casing: a distinct key
      total("straße\u00A0NACHT", "ÇA  va #x", 9),  // the same key as the first, seen later by views
      total(std::nullopt, "#only #tags", 100),
      total("   ", "", 99),
      total(std::nullopt, "no hook", 1),
      total("ΣΟΦΟΣ", "", 2),
      total("σοφος", "", 3),  // final sigma: the whole text lower-cased at once gives "σοφος"
  };
  auto got = content::riff_examples(totals);
  // Views are left out of the comparison; the order of the pairs already shows them at work: 50,
  // 9, 3, 1.
  std::vector<std::pair<std::string, std::string>> keys;
  for (auto& p : got) keys.emplace_back(p.hook, p.riff);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"STRASSE nacht", "ça va"}, {"straße NACHT", "ÇA va"}, {"σοφος", ""}, {"", "no hook"}};
  EXPECT_EQ(keys, want);
}

// ---- The answer

Json answer_with(const Json& text, std::optional<std::string> stop = std::nullopt) {
  // Shapes the answer as a list of content blocks with one text block. The text is any JSON value,
  // so a case can put a number there.
  Json a = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"role", "assistant"}};
  if (stop) a["stop_reason"] = *stop;
  return a;
}
// The document travels as text inside the answer, so it is written out here and has to be parsed a
// second time by the reader.
Json descriptions(const Json& list) { return answer_with(dump(Json{{"descriptions", list}})); }

// Turns success and failure into one string each, so a table needs a single column for the
// expected outcome.
std::string show(const Result<std::vector<std::string>>& r) { return r ? Json(*r).dump() : "error: " + r.error(); }

// The checks go from the outside in: a refusal wins even over a usable text, then the block, the
// document and the list are examined, and only then the number of entries. An entry that is no
// text becomes an empty string and still counts, so 7 and null satisfy a request for two.
TEST(AiParse, EveryAnswerBecomesCleanLinesOrASentence) {
  struct Case {
    const char* name;
    Json answer;
    // A minimum only: four entries for three asked all come back, while two for three is an error.
    std::size_t n;
    std::string want;  // the cleaned list as JSON, or "error: …"
  };
  // The search stops at the first block of type text. In the case with three blocks that one holds
  // the number 5, so the answer has no text although a good block follows.
  const Case cases[] = {
      {"a refusal with a text block", answer_with(R"({"descriptions":["x"]})", "refusal"), 1,
       "error: Claude declined to write these descriptions."},
      {"the answer no object", Json(nullptr), 1, "error: Claude sent back no text."},
      {"content missing", Json{{"role", "assistant"}}, 1, "error: Claude sent back no text."},
      {"content no array", Json{{"content", "hi"}}, 1, "error: Claude sent back no text."},
      {"only a tool_use block", Json{{"content", Json::array({{{"type", "tool_use"}, {"input", Json::object()}}})}}, 1,
       "error: Claude sent back no text."},
      {"a text that is a number", answer_with(7), 1, "error: Claude sent back no text."},
      {"the first text block counts",
       Json{{"content", Json::array({{{"type", "thinking"}}, {{"type", "text"}, {"text", 5}},
                                     {{"type", "text"}, {"text", R"({"descriptions":["x"]})"}}})}},
       1, "error: Claude sent back no text."},
      {"white space around the document",
       answer_with(" \n{\"descriptions\":[\"ok\"]}\n "), 1, R"(["ok"])"},
      {"a code fence", answer_with("```json\n{\"descriptions\":[\"x\"]}\n```"), 1,
       "error: Couldn't read Claude's answer: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '`'"},
      {"descriptions no array", answer_with(R"({"descriptions":"x"})"), 1,
       "error: Claude's answer had no descriptions."},
      {"the document no object", answer_with(R"(["x"])"), 1, "error: Claude's answer had no descriptions."},
      {"quotes and hashtags", descriptions({"“quoted line” #a #b"}), 1, R"(["quoted line"])"},
      {"every quote at both ends", descriptions({"\"\"“x”\""}), 1, R"(["x"])"},
      {"inner quotes and apostrophes stay", descriptions({"  it's “the” one'  "}), 1, R"(["it's “the” one'"])"},
      {"a hashtag line first", descriptions({"#tag\ntext"}), 1, R"([""])"},
      {"blank lines and CRLF", descriptions({" \r\n\r\n  two   words \r\nthird"}), 1, R"(["two words"])"},
      {"a number and null", descriptions({7, nullptr}), 2, R"(["",""])"},
      {"markup stays plain text", descriptions({"<b>hi</b>\u0007"}), 1, R"(["<b>hi</b>\u0007"])"},
      {"more than asked", descriptions({"a", "b", "c", "d"}), 3, R"(["a","b","c","d"])"},
      {"fewer than asked", descriptions({"a", "b"}), 3, "error: Claude wrote 2 of 3 descriptions."},
  };
  for (const auto& k : cases) EXPECT_EQ(show(content::ai_parse(k.answer, k.n)), k.want) << k.name;
}

// Readers part ways at the edges; whichever reads the text, the answer is the general reader's.
TEST(AiParse, TheTextReadsAsTheGeneralReaderReadsIt) {
  // The object itself is the first level, so 255 brackets make 256, the deepest that is accepted.
  // Its single entry is a list and not a text, hence one empty string.
  const std::string deep256 = "{\"descriptions\":" + std::string(255, '[') + std::string(255, ']') + "}";
  // One bracket more makes 257 levels and is refused with a message.
  const std::string deep257 = "{\"descriptions\":" + std::string(256, '[') + std::string(256, ']') + "}";
  // Error texts are compared in full, positions included, so a faster reader must not change the
  // message. Two outcomes are easy to mix up: an integer beyond 64 bits is only an entry that is
  // no text, while 1e400 fails the whole answer. For a name given twice, the last value counts.
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"a byte order mark", "\xEF\xBB\xBF{\"descriptions\":[\"bom\"]}", R"(["bom"])"},
      {"an integer past 64 bits", R"({"descriptions":[123456789012345678901234567890,"big"]})", R"(["","big"])"},
      {"a name given twice", R"({"descriptions":["a"],"descriptions":["b","c"]})", R"(["b","c"])"},
      {"an escaped name", R"({"descr\u0069ptions":["e"]})", R"(["e"])"},
      {"escaped quotes and a NUL", R"({"descriptions":["\u201Cx\u201D","a\u0000b"]})", R"(["x","a\u0000b"])"},
      {"nested 256 deep", deep256, R"([""])"},
      {"nested 257 deep", deep257, "error: Couldn't read Claude's answer: nested deeper than 256 levels"},
      {"a line break inside a text", "{\"descriptions\":[\"x\ny\"]}",
       "error: Couldn't read Claude's answer: parse error at line 2, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"x<U+000A>'"},
      {"a lone surrogate", R"({"descriptions":["\ud800"]})",
       "error: Couldn't read Claude's answer: parse error at line 1, column 25: syntax error while parsing value - "
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"a number too large", R"({"descriptions":[1e400]})",
       "error: Couldn't read Claude's answer: number overflow parsing '1e400'"},
      {"text after the document", R"({"descriptions":["a"]} x)",
       "error: Couldn't read Claude's answer: parse error at line 1, column 24: syntax error while parsing value - "
       "invalid literal; last read: '\"a\"]} x'; expected end of input"},
      {"invalid UTF-8", "{\"descriptions\":[\"\xFF\"]}", "error: Couldn't read Claude's answer: parse error at line 1, "
       "column 19: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
  };
  // One entry is asked for each time, so none of these cases can fail for having too few.
  for (const auto& k : cases) EXPECT_EQ(show(content::ai_parse(answer_with(k.text), 1)), k.want) << k.name;
}

// The cleaning as plainly put: the first line without hashtags, quotes off both ends, trimmed.
std::string clean_plainly(const std::string& text) {
  // Tags and white space are handled first, so the quotes that were followed by a tag now stand at
  // the end of the line.
  const std::string line = content::riff_line(text);
  std::size_t from = 0, to = line.size();
  // Returns the width in bytes of a double quote at that place: 1 for the straight one, 3 for
  // either curly one, 0 for anything else. Single quotes are not matched and stay.
  auto quote_at = [&](std::size_t i) -> std::size_t {
    if (line.compare(i, 1, "\"") == 0) return 1;
    return line.compare(i, 3, "\u201C") == 0 || line.compare(i, 3, "\u201D") == 0 ? 3 : 0;
  };
  // The loop needs no body: its condition measures the next quote and its step skips it, so mixed
  // quotes go in any number.
  for (std::size_t len; from < to && (len = quote_at(from)); from += len) {
  }
  for (;;) {
    std::size_t len = 0;
    if (to > from && line[to - 1] == '"') len = 1;
    else if (to >= 3 && quote_at(to - 3) == 3) len = 3;
    if (!len) break;
    to -= len;
  }
  // A last trim is needed because blanks can stand between the quotes and the text.
  return text::trim(std::string_view(line).substr(from, to - from));
}

// Compares the two ways on 20,000 random texts. If the cleaning rules change, the plain version
// above has to change with them, or this test fails.
TEST(CleanDescription, TheOnePassCleansAsThePlainSteps) {
  // Pieces where the steps can go wrong: every kind of white space, lines, hashtags, quotes, and
  // bytes that are no UTF-8 (a lone continuation, a cut sequence, a surrogate, an overlong form).
  const std::vector<std::string> pieces = {
      " ", "  ", "\t", "\n", "\r", "\r\n", "\v", "\f", "\x1C", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80",
      "#", "#tag", "\"", "\u201C", "\u201D", "\u2018", "a", "word", "é", "😤", "\x80", "\xE2\x80", "\xED\xA0\x80",
      "\xC0\xAF", "\xFF", "\xF4\x90\x80\x80", std::string(1, '\0'), "'"};
  // The fixed seed makes every run try the same texts.
  std::mt19937 rng(76);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    // Between 0 and 11 pieces, so the empty text is covered as well.
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    // The failure text replaces invalid bytes, since writing them out strictly would throw and
    // hide the real mismatch.
    ASSERT_EQ(content::clean_description(Json(text)), clean_plainly(text)) << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(AiParse, HostileAnswersComeBackQuickly) {
  // Far beyond the limit of 256, so a reader that calls itself for every level could run out of
  // stack before it refuses.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string huge;
  // Room for ten megabytes is taken at once, which saves copying the text again and again while it
  // grows.
  huge.reserve(10u << 20);
  // Two different quotes in front and two behind make both ends need stripping, with the whole
  // text between them.
  huge += "\"“";
  while (huge.size() < (10u << 20)) huge += "word #tag ";
  huge += "”\"";

  struct Case {
    const char* name;
    Json answer;
    std::string want_start;
  };
  // The whole answer nested without end reads as no answer, as the AI call hands it over.
  Case cases[] = {
      {"an answer 100,000 deep", parse_json("{\"content\":" + deep + "}").value_or(Json()),
       "error: Claude sent back no text."},
      {"a text 100,000 deep", answer_with(deep), "error: Couldn't read Claude's answer: nested deeper than 256 levels"},
      {"a 10 MB description", descriptions({huge}), "[\"word word"},
  };
  // The reading's own processor time: on a shared machine the wall clock also counts the waits
  // for a core, which no change here could remove.
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (auto& k : cases) {
    // The answers were built beforehand, so only the reading falls between the two clock calls.
    auto start = cpu_now();
    auto got = content::ai_parse(k.answer, 1);
    auto took = cpu_now() - start;
    // Only the start is compared, and a failure prints at most 200 bytes, as one of the results
    // runs to megabytes.
    EXPECT_TRUE(show(got).starts_with(k.want_start)) << k.name << ": " << show(got).substr(0, 200);
    // The sanitizers slow each byte's work tenfold and more, so only a plain build is held to time.
    if (!kSanitized) {
      // A step that grows with the square of ten million bytes would miss this limit by far.
      EXPECT_LT(took, std::chrono::milliseconds(100)) << k.name;
    }
  }
}

}  // namespace
}  // namespace keldrin
