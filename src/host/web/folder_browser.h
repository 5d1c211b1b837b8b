#pragma once
// The folder and file chooser of the loopback host, which has no native dialog: the page shows a
// browser of the user's home folder (the script below, loaded with the bridge), and every path
// it lists or sends back is read and checked here.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/app.h"

namespace keldrin::host::web {

// An answer for the page: the HTTP status and its JSON body.
struct BrowseAnswer {
  int status = 200;
  std::string body;
};

class FolderBrowser {
 public:
  // `home`: the only folder (with everything below it) that can be browsed and chosen.
  explicit FolderBrowser(std::filesystem::path home);

  // Asks the page to show the chooser and waits for its answer: the chosen paths, none when
  // cancelled. `show` sends the request to the page and answers whether a page can receive it;
  // `watched` answers whether that page is still there (asked about once a second). Fails at once
  // when another chooser is open or no page is there. Blocks: call it off the serving thread.
  Result<std::vector<std::string>> pick(const DialogSpec& spec, const std::function<bool(const OJson&)>& show,
                                        const std::function<bool()>& watched);

  // The page's two requests, bodies as sent. `browse` {"id", "path"}: the folder's entries (or the
  // reason it cannot be shown). `choose` {"id", "paths"} or {"id", "cancel": true}: checks every
  // path against the open request and, when all pass, ends it. Both may block on the disk.
  BrowseAnswer browse(std::string_view body) const;
  BrowseAnswer choose(std::string_view body);

  // Where a typed or listed path leads: "~" and relative paths start at home; the result is
  // absolute and normal. An error sentence for a path outside home or one that cannot be read.
  Result<std::filesystem::path> resolve(std::string_view typed) const;

 private:
  struct Open {
    std::int64_t id = 0;
    DialogSpec spec;
    std::optional<std::vector<std::string>> answer;
  };
  // The open request's spec when `id` names it.
  std::optional<DialogSpec> spec_of(std::int64_t id) const;
  std::string shown(const std::filesystem::path& p) const;

  std::filesystem::path home_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Open> open_;
  std::int64_t next_id_ = 0;
};

// The page side: the chooser, shown when the host asks ("host-pick"), in the main window only.
// Loaded right after the bridge.
extern const std::string_view folder_browser_js;

}  // namespace keldrin::host::web
