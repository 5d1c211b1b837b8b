#pragma once
// A test build with no community session, every request sent to a stand-in of the test's own, on
// the tests' private keyring; all of it undone when the scope ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "community/community.h"
#include "core/process.h"
#include "fakes/community.h"
#include "keyring.h"
#include "library/settings.h"

namespace keldrin::testing {

class CommunityScope {
 public:
  explicit CommunityScope(fakes::Community& fake) {
    EXPECT_TRUE(PrivateKeyring::get().ok());
    setup::TEST_BUILD = true;
    community::clear_session();
    community::set_backend(community::Backend{fake.url(), fake.key});
  }
  ~CommunityScope() {
    community::clear_session();
    community::set_backend(std::nullopt);
    setup::TEST_BUILD = false;
  }
  CommunityScope(const CommunityScope&) = delete;

  // The session item as another program on the same bus sees it.
  static std::string lookup(const std::string& service = "Varnel OS - community session (test)") {
    auto r = process::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + PrivateKeyring::get().address(), "secret-tool",
                           "lookup", "service", service, "account", "api-token"});
    return r ? r->out : "(secret-tool failed)";
  }
};

// The community commands through the real table, against a stand-in of the test's own.
class CommunityCommandTest : public CommandTest {
 protected:
  // Signs in through the commands (the stand-in's first tokens are "at-1" and "rt-1") and forgets
  // the requests that took.
  void sign_in() {
    ok("community_verify", {{"email", "beat.maker@example.com"}, {"code", "123456"}});
    fake.clear();
  }
  // The requests sent, each as "METHOD target".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& s : fake.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  int events(const std::string& name) {
    int n = 0;
    for (auto& e : app.events()) n += e.event == name;
    return n;
  }

  fakes::Community fake;
  CommunityScope scope{fake};
};

}  // namespace keldrin::testing
