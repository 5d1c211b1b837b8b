// The keyring layer against a real gnome-keyring-daemon on a private session bus.
#include "platform/keychain.h"

#include "keyring.h"

using namespace keldrin;

namespace {

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keldrin::testing::PrivateKeyring::get().ok()); }
  std::optional<std::string> read(std::string_view service, std::string_view account = "api-token") {
    auto r = keychain::read(service, account);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
};

TEST_F(Keychain, ItemsAreWrittenReplacedReadAndRemovedByServiceAndAccount) {
  EXPECT_EQ(read("kc-test one"), std::nullopt);

  // The secret comes back byte for byte: quotes, backslashes, blanks at the ends, other scripts.
  const std::string secret = "  a \"quoted\" \\back\\slash ключ 🔑  ";
  ASSERT_TRUE(keychain::write("kc-test one", "api-token", secret));
  EXPECT_EQ(read("kc-test one"), secret);

  ASSERT_TRUE(keychain::write("kc-test one", "api-token", "second"));
  EXPECT_EQ(read("kc-test one"), "second");

  // Service and account both pick the item.
  ASSERT_TRUE(keychain::write("kc-test one", "other", "theirs"));
  ASSERT_TRUE(keychain::write("kc-test two", "api-token", "two"));
  EXPECT_EQ(read("kc-test one"), "second");
  EXPECT_EQ(read("kc-test one", "other"), "theirs");
  EXPECT_EQ(read("kc-test two"), "two");

  ASSERT_TRUE(keychain::remove("kc-test one", "api-token"));
  EXPECT_EQ(read("kc-test one"), std::nullopt);
  EXPECT_EQ(read("kc-test one", "other"), "theirs");
  EXPECT_TRUE(keychain::remove("kc-test one", "api-token")) << "removing a missing item is no failure";
}

}  // namespace

// Without a session bus (no desktop session) the user reads what is missing and what to do, not D-Bus's text.
TEST(KeychainUnreachable, SaysSoPlainly) {
  ::unsetenv("DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/keldrin-no-bus", 1);
  for (auto r : {keychain::write("kc-test none", "api-token", "x"), keychain::remove("kc-test none", "api-token")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("No keyring can be reached")) << r.error();
  }
  auto r = keychain::read("kc-test none", "api-token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No keyring can be reached")) << r.error();
}
