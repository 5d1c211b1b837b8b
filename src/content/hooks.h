#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The hook library: each hook text ranked by how the versions that carried it did, the commands
// that add, fix, merge, tag and archive hooks, and the best past description for a hook.
namespace keldrin::content {

// Every hook with its results, best score first. The score compares a hook's mean views with the
// median version of the whole library, nudged by shares and saves and by the Instagram skip rate.
// `song` (a content song's title) adds each hook's uses and mean views on that song's videos.
// Runs under the caller's `Library` lock; fails only when a query can't be prepared or the song
// lookup fails.
Result<Json> hook_stats(db::Connection& c, const std::optional<std::string>& song);

// Command: `hook_stats` under the `Library` lock. Writes nothing, emits nothing.
Result<Json> content_hooks(Library& lib, const std::optional<std::string>& song);

// The two queries of the ranking, as one script, for runs that set them beside others.
std::string hook_stats_queries();

// Moves every version of `gone` to `keep`, gives `keep` the tags of both (its own first, then the
// new ones of `gone`) and brings it back from the archive, then deletes `gone`. Statement by
// statement under the caller's lock: a failure leaves what ran before it, and no version ever
// points to a missing hook.
Status merge_hooks(db::Connection& c, std::int64_t keep, std::int64_t gone);

// Tags as they are stored: each trimmed and lower-cased, empties dropped, order and repeats kept.
std::vector<std::string> normal_tags(const std::vector<std::string>& tags);

// Command: a new hook (no `id`), or a fixed text and tags of hook `id`. An edit to the text of
// another hook merges into that one. Answers the hook's id; "content-changed" on success.
Result<std::int64_t> content_save_hook(host::App& app, Library& lib, std::optional<std::int64_t> id,
                                       const std::string& text,
                                       const std::optional<std::vector<std::string>>& tags);

// Command: archives or restores a hook; "content-changed" on success.
Status content_archive_hook(host::App& app, Library& lib, std::int64_t id, bool archived);

// Command: the hook of one version by its text (made when new; blank clears it);
// "content-changed" on success.
Status content_set_hook(host::App& app, Library& lib, std::int64_t variant_id, const std::string& text);

// The readable first line of the best-viewed past description for a hook text: of versions with
// this very hook first, else of versions whose hook shares enough of its words. None when nothing
// fits or on any database error. Runs under the caller's `Library` lock; writes nothing.
std::optional<std::string> best_riff(db::Connection& c, std::string_view hook);

// The query of best_riff's search by words, for runs that set it beside others.
std::string_view best_riff_similar_query();

}  // namespace keldrin::content
