// The description writer against the AI messages stand-in, through the command table: what it
// keeps, what it sends, what it stores where, what it leaves alone, and that the database is free
// while the model writes. Also the caption tail and the caption command.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "ai_fixture.h"
#include "content/captions.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "fakes/ai_messages.h"
#include "library/settings.h"
#include "memory_keyring.h"
#include "test_util.h"

namespace keldrin {
namespace {

using fakes::AiMessages;
using Reply = AiMessages::Reply;
using testing::AiCommandTest;
using namespace std::chrono_literals;

class ContentWriterTest : public AiCommandTest {
 protected:
  // Without a stored key the writer answers with an error before sending anything, so tests that
  // expect a request call this first.
  void key() { ASSERT_TRUE(call("content_set_ai_key", {{"key", "sk-writer-1"}})); }
  void settings(const std::string& json) {
    // The JSON is pasted between single quotes, so it must not contain one itself.
    sql("INSERT OR REPLACE INTO settings(key, value) VALUES('content', '" + json + "')");
  }
  // A video with one version per caption, each with a hook of its own.
  std::vector<std::int64_t> video(std::vector<std::string> captions, std::int64_t id = 1) {
    // Returns the version ids in the order of the captions. Version 2 of video 1 gets the text
    // "hook 1.2", so a prompt shows which versions were asked for.
    std::vector<std::int64_t> ids;
    auto c = lib->conn.lock();
    EXPECT_TRUE(c->execute("INSERT INTO c_videos(id, source_path, created_at) VALUES(?1, ?2, 1)", id,
                           "/v/" + std::to_string(id)));
    for (std::size_t i = 0; i < captions.size(); ++i) {
      EXPECT_TRUE(c->execute("INSERT INTO c_hooks(text, created_at) VALUES(?1, 1)",
                             "hook " + std::to_string(id) + "." + std::to_string(i + 1)));
      // Read before the next insert replaces the connection's last row id.
      const auto hook = c->last_insert_rowid();
      EXPECT_TRUE(c->execute("INSERT INTO c_variants(video_id, hook_id, variant_no, caption) VALUES(?1, ?2, ?3, ?4)",
                             id, hook, static_cast<std::int64_t>(i + 1), captions[i]));
      ids.push_back(c->last_insert_rowid());
    }
    return ids;
  }
  std::string caption(std::int64_t variant) {
    auto c = lib->conn.lock();
    auto t = c->query_text("SELECT caption FROM c_variants WHERE id=?1", variant);
    return t && *t ? **t : "(none)";
  }
  static Reply lines(const Json& list) { return Reply::text(dump(Json{{"descriptions", list}})); }
  std::string prompt(std::size_t i) {
    auto seen = ai.seen();
    if (i >= seen.size()) return "(no request)";
    return Json::parse(seen[i].body)["messages"][0]["content"];
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == "content-progress") out.push_back(e.payload["msg"]);
    return out;
  }
  int changed() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }
};

// Compared word for word with the request, so it must change together with the writer's prompt.
constexpr const char* kHead = "Write one description opening for each of these hooks, in the same order:\n";

TEST_F(ContentWriterTest, OnlyBlankVersionsAreWrittenAndKeepTheirTail) {
  key();
  settings(R"({"hashtags":" #x "})");
  // Version 1 has words above its tags and is left alone. Version 2 opens with a line of tags and
  // counts as blank, like the empty version 3.
  auto v = video({"Old line\n\n#a #b", "#a #b\nmore text", ""});
  // The replies carry what must be stripped: a tag at the end and curly quotes around the text.
  ai.script({lines({"New one #z", "“Two”"})});
  auto r = call("content_write_descriptions", {{"videoId", 1}, {"onlyBlank", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(prompt(0), std::string(kHead) + "1. hook 1.2\n2. hook 1.3\n");
  EXPECT_EQ(ai.seen().size(), 1u);
  // Version 2 keeps its own tags but loses "more text". Version 3 has no tail and takes the
  // hashtags setting, trimmed of its spaces. The version ids are object keys in JSON, hence
  // strings.
  const Json want = {{"captions", {{std::to_string(v[1]), "New one\n\n#a #b"}, {std::to_string(v[2]), "Two\n\n#x"}}},
                     {"written", 2}};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(caption(v[0]), "Old line\n\n#a #b");
  EXPECT_EQ(caption(v[1]), "New one\n\n#a #b");
  EXPECT_EQ(caption(v[2]), "Two\n\n#x");
  EXPECT_EQ(progress(), (std::vector<std::string>{"Writing 2 descriptions…", ""}));
  EXPECT_EQ(changed(), 1);
}

TEST(CaptionBody, TheTailBelowTheDescription) {
  const RE2 cta(R"((?i)\bdm me\b)");
  struct Case {
    const char* caption;
    const char* setting;
    const char* want;  // the new caption for the description "D"
  } cases[] = {
      {"text\n\n#a #b", "", "D\n\n#a #b"},
      {"#a #b", "", "D\n\n#a #b"},
      {"text #a #b", "", "D\n\n#a #b"},
      {"just a line", "#x", "D\n\n#x"},
      {"", "", "D"},
      {"", "#x", "D\n\n#x"},
      {"one\r\nDM me for it\r\n\r\n\r\n  more \n#a", "", "D\n\nmore\n#a"},
      {"one\n\n\n", "#x", "D\n\n#x"},
  };
  for (const auto& k : cases) {
    // In the row with "DM me", the line the pattern matches goes along with what stands above it,
    // then blank lines and outer spaces go, which leaves "more\n#a". Tags at the end of a text
    // line are a tail too. A plain line gives an empty one, and the setting steps in.
    std::string tail = content::caption_body(k.caption, cta);
    if (tail.empty()) tail = k.setting;
    EXPECT_EQ(tail.empty() ? std::string("D") : "D\n\n" + tail, k.want) << k.caption;
  }
}

TEST_F(ContentWriterTest, OnlyUnsentPostsTakeTheNewCaption) {
  key();
  auto v = video({"old\n\n#a"});
  // Three posts of one version differ in status: draft and failed take the new caption, scheduled
  // keeps "old". The titles are there to show that they stay as they were.
  sql("INSERT INTO c_posts(id, variant_id, platform, post_type, status, caption, yt_title) VALUES "
      "(1, " + std::to_string(v[0]) + ", 'tiktok', 'post', 'draft', 'old', 'T1'),"
      "(2, " + std::to_string(v[0]) + ", 'instagram', 'reel', 'failed', 'old', 'T2'),"
      "(3, " + std::to_string(v[0]) + ", 'youtube', 'short', 'scheduled', 'old', 'T3')");
  ai.script({lines({"fresh"})});
  auto r = call("content_write_descriptions", {{"videoId", 1}});
  ASSERT_TRUE(r) << r.error();
  auto c = lib->conn.lock();
  auto st = c->prepare("SELECT caption || '|' || yt_title FROM c_posts ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> got;
  while (*st->step()) got.push_back(st->text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"fresh\n\n#a|T1", "fresh\n\n#a|T2", "old|T3"}));
}

TEST_F(ContentWriterTest, NothingToWriteAndFailuresStoreNothing) {
  auto v = video({"", "#a"});
  const std::string before1 = caption(v[0]);
  struct Case {
    const char* name;
    bool with_key;
    Json args;
    std::vector<Reply> replies;
    std::string want;  // the answer's JSON, or the error text
    std::size_t requests;
  };
  // The case without a key must come first, since the next one stores a key that stays for the
  // rest. An empty variantIds list means no versions, while leaving it out means all of the
  // video's, here two. The refusal carries two well-formed descriptions, so its stop_reason has to
  // decide. One description for two versions stores nothing, not even that one.
  std::vector<Case> cases = {
      {"no key", false, {{"videoId", 1}}, {},
       "Add your Anthropic API key in Content → Settings → Description writer.", 0},
      {"an empty version list", true, {{"videoId", 1}, {"variantIds", Json::array()}}, {}, R"({"written":0})", 0},
      {"a video without versions", true, {{"videoId", 9}}, {}, R"({"written":0})", 0},
      {"500", true, {{"videoId", 1}}, {Reply::error(500, "api_error", "boom")}, "Claude error 500: boom", 1},
      {"429", true, {{"videoId", 1}}, {Reply::error(429, "rate_limit_error", "slow")},
       "Claude is busy (rate limit). Try again in a minute.", 1},
      {"a refusal", true, {{"videoId", 1}},
       {Reply::raw(200, "application/json",
                   R"({"content":[{"type":"text","text":"{\"descriptions\":[\"a\",\"b\"]}"}],"stop_reason":"refusal"})")},
       "Claude declined to write these descriptions.", 1},
      {"too few", true, {{"videoId", 1}}, {lines({"only one"})}, "Claude wrote 1 of 2 descriptions.", 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.with_key) key();
    // Requests and events pile up over the loop, so each case is measured from the counts taken
    // here.
    const auto before_requests = ai.seen().size();
    const auto before_events = app.events().size();
    ai.script(k.replies);
    auto r = call("content_write_descriptions", k.args);
    EXPECT_EQ(r ? dump(*r) : r.error(), k.want);
    EXPECT_EQ(ai.seen().size() - before_requests, k.requests);
    EXPECT_EQ(caption(v[0]), before1);
    EXPECT_EQ(caption(v[1]), "#a");
    std::vector<std::string> msgs;
    auto events = app.events();
    for (std::size_t i = before_events; i < events.size(); ++i) {
      EXPECT_NE(events[i].event, "content-changed");
      if (events[i].event == "content-progress") msgs.push_back(events[i].payload["msg"]);
    }
    // Once the model is asked, the progress text must be followed by an empty one, even when the
    // run fails.
    if (k.requests) {
      EXPECT_EQ(msgs, (std::vector<std::string>{"Writing 2 descriptions…", ""}));
    } else {
      EXPECT_TRUE(msgs.empty());
    }
  }
}

TEST_F(ContentWriterTest, EmptyDescriptionsAndExtraOnesAreLeftOut) {
  key();
  auto v = video({"a", "b"});
  // Replies are matched by place. "#only #tags" is empty once its tags are stripped, so version 1
  // keeps "a"; "second" still goes to version 2, and "third" has no version to go to.
  ai.script({lines({"#only #tags", "second", "third"})});
  auto r = call("content_write_descriptions", {{"videoId", 1}, {"variantIds", {v[0], v[1]}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"captions", {{std::to_string(v[1]), "second"}}}, {"written", 1}}));
  EXPECT_EQ(caption(v[0]), "a");
}

// The page saves as the user types, so the database must be free while the model writes, and a
// caption typed meanwhile must survive the run.
TEST_F(ContentWriterTest, TheDatabaseIsFreeWhileTheModelWritesAndATypedCaptionStays) {
  key();
  auto v = video({"", ""});
  auto other = video({"elsewhere"}, 2);
  Reply held = lines({"one", "two"});
  // Longer than the roughly 2 s of polling below, so the saves take place while the reply is still
  // held back.
  held.hold_ms = 3000;
  ai.script({held});
  // The future from std::async waits for its task when destroyed, so the captured references stay
  // valid even if an assertion ends the test early.
  auto run = std::async(std::launch::async, [&] { return call("content_write_descriptions", {{"videoId", 1}}); });
  for (int i = 0; i < 200 && ai.seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ai.seen().size(), 1u);
  for (auto [id, text] : {std::pair{other[0], "typed elsewhere"}, std::pair{v[1], "typed meanwhile"}}) {
    auto start = std::chrono::steady_clock::now();
    auto r = call("content_set_caption", {{"variantId", id}, {"caption", text}});
    EXPECT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  }
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  // Version 2 was blank when the run began and has text when the reply arrives, so "two" is
  // neither stored, returned nor counted.
  EXPECT_EQ(*r, (Json{{"captions", {{std::to_string(v[0]), "one"}}}, {"written", 1}}));
  EXPECT_EQ(caption(v[1]), "typed meanwhile");
  EXPECT_EQ(caption(other[0]), "typed elsewhere");
}

TEST_F(ContentWriterTest, SetCaptionStoresTheTextAsTypedAndTellsNoOne) {
  auto v = video({"before"});
  sql("INSERT INTO c_posts(variant_id, platform, post_type, status, caption) VALUES(" + std::to_string(v[0]) +
      ", 'tiktok', 'post', 'draft', 'post text')");
  const auto before = app.events().size();
  // The writer's clean-up must not happen here: the CR LF and the spaces at the line's ends are
  // kept, as the hex below shows.
  EXPECT_EQ(call("content_set_caption", {{"variantId", v[0]}, {"caption", "Line\r\n DM me x "}}).value_or("err"),
            Json(nullptr));
  EXPECT_EQ(call("content_set_caption", {{"variantId", 999}, {"caption", "x"}}).value_or("err"), Json(nullptr));
  auto c = lib->conn.lock();
  EXPECT_EQ(c->query_text("SELECT hex(caption) FROM c_variants WHERE id=?1", v[0])->value_or(""),
            "4C696E650D0A20444D206D65207820");
  // A writer run updates draft posts; a typed caption changes the version alone.
  EXPECT_EQ(c->query_text("SELECT caption FROM c_posts")->value_or(""), "post text");
  EXPECT_EQ(app.events().size(), before);
}

}  // namespace
}  // namespace keldrin
