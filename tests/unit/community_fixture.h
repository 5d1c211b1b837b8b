#pragma once
// A test build with no community session, every request sent to a stand-in of the test's own, on
// the tests' private keyring; all of it undone when the scope ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "community/community.h"
#include "core/process.h"
#include "fakes/community.h"
#include "keyring.h"
#include "library/settings.h"

namespace keldrin::testing {

// Every byte of every file under a folder, one file after another: what a program left on disk.
inline std::string tree_bytes(const std::filesystem::path& dir) {
  std::string out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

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

}  // namespace keldrin::testing
