#pragma once
// A library with one video of two versions whose files are already on the service, the service's
// stand-in, and the token and ids that reach it: for the commands that change sent posts.
#include <string>
#include <vector>

#include "command_fixture.h"
#include "content/local_time.h"
#include "content/metricool.h"
#include "content/settings.h"
#include "fakes/metricool.h"
#include "library/settings.h"

namespace keldrin::testing {

class McCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    setup::TEST_BUILD = true;
    *content::TOKEN.lock() = mc.token;
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, "mc_api_base", Json(mc.url())));
    ASSERT_TRUE(content::put_setting(*c, "content",
                                     Json{{"user_id", "U"}, {"blog_id", "42"}, {"tz", "Europe/Berlin"}}));
    ASSERT_TRUE(c->exec(
        "INSERT INTO c_videos(id, source_path, status, created_at) VALUES(1, '/v/1.mp4', 'ready', 0);"
        "INSERT INTO c_variants(id, video_id, variant_no, public_url) VALUES(11, 1, 1, 'https://m/v1.mp4'),"
        " (12, 1, 2, 'https://m/v2.mp4');"));
  }
  void TearDown() override {
    content::TOKEN.lock()->reset();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // One post row; `remote` 0 leaves it without a remote id.
  void post(std::int64_t id, std::int64_t version, const char* platform, const char* status, std::int64_t at,
            std::int64_t remote = 0, const char* caption = "Hi") {
    auto c = lib->conn.lock();
    auto w = c->execute(
        "INSERT INTO c_posts(id, variant_id, platform, post_type, caption, scheduled_at_utc, status, "
        "metricool_post_id) VALUES(?1, ?2, ?3, 'reel', ?4, ?5, ?6, nullif(?7, 0))",
        id, version, platform, caption, at, status, remote);
    ASSERT_TRUE(w) << w.error();
  }
  // A post the service already holds under `id`, as the scheduling would have sent it.
  void remote_post(std::int64_t id, std::int64_t at) {
    mc.add_post({{"id", id},
                 {"media", {"https://m/v1.mp4"}},
                 {"publicationDate", {{"dateTime", content::utc_ms_to_local(at, "Europe/Berlin")},
                                      {"timezone", "Europe/Berlin"}}},
                 {"text", "Hi"}});
  }
  // "id status remote-id time error" per post, in id order; absent values as "-".
  std::vector<std::string> rows(const char* where = "1") {
    auto c = lib->conn.lock();
    auto st = c->prepare(std::string("SELECT id || ' ' || status || ' ' || coalesce(metricool_post_id, '-') || ' ' ||"
                                     " coalesce(scheduled_at_utc, '-') || ' ' || coalesce(error, '-') FROM c_posts "
                                     "WHERE ") +
                         where + " ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
  std::int64_t count(const std::string& sql_text) {
    auto c = lib->conn.lock();
    auto n = c->query_int(sql_text);
    return n && *n ? **n : -1;
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto& s : mc.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  int changed_events() {
    int n = 0;
    for (auto& e : app.events()) n += e.event == "content-changed";
    return n;
  }

  fakes::Metricool mc;
};

}  // namespace keldrin::testing
