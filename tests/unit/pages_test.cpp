// The pages' policy: member pictures may come from the community backend's origin and nowhere
// else, whatever the configured address holds.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "host/pages.h"

namespace keldrin::host {
namespace {

std::string images_with(const char* base) {
  set_picture_origin([base] { return std::string(base); });
  std::string policy = page_policy();
  set_picture_origin(nullptr);
  auto at = policy.find("img-src");
  return policy.substr(at, policy.find(';', at) - at);
}

TEST(PagePolicy, PicturesComeOnlyFromTheBackendOrigin) {
  struct Case {
    const char* base;
    const char* images;
  } cases[] = {
      {"https://abc.supabase.co", "img-src 'self' data: blob: https://abc.supabase.co"},
      {"http://127.0.0.1:41234", "img-src 'self' data: blob: http://127.0.0.1:41234"},
      // Only the origin of an address with a path.
      {"https://abc.supabase.co/rest/v1?x=1", "img-src 'self' data: blob: https://abc.supabase.co"},
      // Nothing that could add sources or directives of its own.
      {"https://abc.test; script-src *", "img-src 'self' data: blob:"},
      {"https://abc.test https://evil.test", "img-src 'self' data: blob:"},
      {"https://a'b.test", "img-src 'self' data: blob:"},
      {"ftp://abc.test", "img-src 'self' data: blob:"},
      {"https://", "img-src 'self' data: blob:"},
      {"", "img-src 'self' data: blob:"},
  };
  for (const auto& c : cases) EXPECT_EQ(images_with(c.base), c.images) << c.base;
}

TEST(PagePolicy, BeforeStartUpTheBuildsBackend) {
  set_picture_origin(nullptr);
  EXPECT_NE(page_policy().find("img-src 'self' data: blob: " + std::string(config::community_base_url) + ";"), std::string::npos);
}

}  // namespace
}  // namespace keldrin::host
