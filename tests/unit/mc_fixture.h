#pragma once
// Commands against the scheduling service's stand-in: a test build whose API base is the
// stand-in, its token in the cache, and the content settings holding its ids.
#include "command_fixture.h"
#include "content/metricool.h"
#include "content/settings.h"
#include "fakes/metricool.h"
#include "library/settings.h"

namespace keldrin::testing {

class McTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    setup::TEST_BUILD = true;
    *content::TOKEN.lock() = mc.token;
    settings({{"tz", "Europe/Berlin"}});
  }
  void TearDown() override {
    content::TOKEN.lock()->reset();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }
  // The content settings: the stand-in's ids with `extra` laid over them.
  void settings(Json extra) {
    Json s = {{"user_id", "U"}, {"blog_id", "42"}};
    s.update(extra);
    auto c = lib->conn.lock();
    ASSERT_TRUE(content::put_setting(*c, "mc_api_base", Json(mc.url())));
    ASSERT_TRUE(content::put_setting(*c, "content", s));
  }

  fakes::Metricool mc;
};

}  // namespace keldrin::testing
