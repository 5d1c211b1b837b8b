#pragma once
// Commands that ask the AI model, as a page calls them: the messages stand-in on loopback as the
// model's address, and a keyring in memory.
#include "command_fixture.h"
#include "content/secrets.h"
#include "fakes/ai_messages.h"
#include "library/settings.h"
#include "memory_keyring.h"

namespace keldrin::testing {

class AiCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    saved_ = content::keyring_layer();
    MemoryKeyring::items.clear();
    content::keyring_layer() = {&MemoryKeyring::read, &MemoryKeyring::write, &MemoryKeyring::remove};
    content::AI_KEY.lock()->reset();
    setup::TEST_BUILD = true;
    sql("INSERT OR REPLACE INTO settings(key, value) VALUES('ai_api_base', '\"" + ai.url() + "\"')");
  }
  void TearDown() override {
    content::keyring_layer() = saved_;
    content::AI_KEY.lock()->reset();
    setup::TEST_BUILD = false;
    CommandTest::TearDown();
  }

  fakes::AiMessages ai;

 private:
  content::KeyringLayer saved_{};
};

}  // namespace keldrin::testing
