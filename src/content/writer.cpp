/*
 * Writes new opening lines for the captions of one video's versions through an AI model. A run
 * reads its candidates, past examples and settings under the library lock, releases it for the
 * slow request, then locks again to store the results. Because captions can change between the two
 * locks, each store checks that the old caption is still there. The order of the candidates ties
 * everything together: hooks go out and lines come back by the same index.
 */
#include "content/writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "content/ai.h"
#include "content/captions.h"
#include "content/ffmpeg.h"
#include "content/rows.h"
#include "content/secrets.h"
#include "content/settings.h"
#include "content/text_keys.h"
#include "core/text.h"
#include "library/settings.h"

namespace keldrin::content {

namespace {

// The left joins keep versions without a hook or a song, with null in those columns;
// `description_job` then drops the ones lacking a hook.
constexpr std::string_view kVersionQuery =
    "SELECT x.id, h.text, x.caption, so.title FROM c_variants x JOIN c_videos v ON v.id=x.video_id "
    "LEFT JOIN c_hooks h ON h.id=x.hook_id LEFT JOIN c_songs so ON so.id=v.song_id WHERE x.video_id=?1 "
    "ORDER BY x.variant_no";

// Reads a text-or-null column strictly: none for null, and no value at all for another kind.
bool opt_text(const db::Statement& st, int col, std::optional<std::string>& out) {
  if (st.is_null(col)) return out = std::nullopt, true;
  auto t = st.strict_text(col);
  if (!t) return false;
  out = std::move(*t);
  return true;
}

}  // namespace

Result<DescriptionJob> description_job(db::Connection& c, std::int64_t video_id,
                                       const std::optional<std::vector<std::int64_t>>& ids, bool only_blank) {
  auto st = c.prepare(kVersionQuery);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, video_id); !b) return fail(b.error());

  DescriptionJob job;
  for (;;) {
    auto row = st->step();
    // A failing step ends the list with the rows read so far.
    if (!row || !*row) break;
    Candidate cand;
    auto id = st->strict_int64(0);
    auto caption = st->strict_text(2);
    // A row holding a value of an unexpected kind is passed over, so one odd row doesn't stop the
    // rest.
    if (!id || !caption || !opt_text(*st, 1, cand.hook) || !opt_text(*st, 3, cand.song)) continue;
    cand.id = *id;
    cand.caption = std::move(*caption);
    if (!cand.hook || text::trim(*cand.hook).empty()) continue;
    // No list lets every version through, but an empty list lets none. Ids belonging to other
    // videos match nothing, since the query reads only this video.
    if (ids && std::find(ids->begin(), ids->end(), cand.id) == ids->end()) continue;
    if (only_blank && !riff_line(cand.caption).empty()) continue;
    job.kept.push_back(std::move(cand));
  }

  auto totals = version_totals(c);
  if (!totals) return fail(totals.error());
  job.past = riff_examples(*totals);
  job.settings = settings(c);
  return job;
}

Json description_body(const DescriptionJob& job, std::string_view artist) {
  std::vector<HookLine> hooks;
  hooks.reserve(job.kept.size());
  // One entry per kept version, in the same order, because the answer's lines are matched to
  // versions by position alone.
  for (const auto& k : job.kept) hooks.push_back({k.hook.value_or(""), k.song});
  return description_request(artist, s_str(job.settings, "genres"), job.past, hooks);
}

Result<Json> write_descriptions(host::App& app, std::int64_t video_id,
                                const std::optional<std::vector<std::int64_t>>& ids, bool only_blank) {
  auto key = ai_key_get();
  if (!key) return fail("Add your Anthropic API key in Content → Settings → Description writer.");
  auto lib = app.state<Library>();
  if (!lib) return fail("the library is not open");

  // Holds a placeholder failure only so that the job can outlive the block that holds the lock;
  // `description_job` replaces it.
  Result<DescriptionJob> job = fail("");
  std::string host;
  {
    auto conn = lib->conn.lock();
    job = description_job(*conn, video_id, ids, only_blank);
    host = ai_host(*conn);
  }
  if (!job) return fail(job.error());
  const std::size_t n = job->kept.size();
  // With nothing to write, the run ends before any progress message, request or event, and the
  // answer has no "captions" member.
  if (n == 0) return Json{{"written", 0}};

  progress(app, video_id, fmt::format("Writing {} description{}…", n, n == 1 ? "" : "s"));
  auto answer = ai_call(*key, description_body(*job, setup::artist_name(app)), host);
  auto lines = answer ? ai_parse(*answer, n) : Result<std::vector<std::string>>(fail(answer.error()));
  // Sent before the error check, so the empty text follows a failed call as well as a good one.
  progress(app, video_id, "");
  if (!lines) return fail(lines.error());

  const auto cta = cta_of(job->settings);
  const std::string hashtags = s_str(job->settings, "hashtags");
  Json captions = Json::object();
  {
    auto conn = lib->conn.lock();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& line = (*lines)[i];
      // An empty line leaves that version's caption and its posts as they were.
      if (line.empty()) continue;
      const Candidate& row = job->kept[i];
      std::string tail = caption_body(row.caption, *cta);
      if (tail.empty()) tail = hashtags;
      const std::string caption = tail.empty() ? line : line + "\n\n" + tail;
      // Only over the caption the request was made from: one typed meanwhile is the user's and stays.
      if (auto r = conn->execute("UPDATE c_variants SET caption=?1 WHERE id=?2 AND caption=?3", caption, row.id,
                                 row.caption);
          !r)
        return fail(es(r.error()));
      // No change means the caption was edited or the version is gone, so its posts must keep
      // their text too.
      if (conn->changes() == 0) continue;
      if (auto r = conn->execute(
              "UPDATE c_posts SET caption=?1 WHERE variant_id=?2 AND status IN ('draft','failed')", caption, row.id);
          !r)
        return fail(es(r.error()));
      captions[std::to_string(row.id)] = caption;
    }
  }
  app.emit("content-changed", nullptr);
  // Counted before the return, which moves `captions` away. There is one entry per stored version.
  const auto written = static_cast<std::int64_t>(captions.size());
  return Json{{"captions", std::move(captions)}, {"written", written}};
}

Result<Json> content_write_descriptions(host::App& app, std::int64_t video_id,
                                        std::optional<std::vector<std::int64_t>> variant_ids,
                                        std::optional<bool> only_blank) {
  // Leaving out `only_blank` means existing descriptions are rewritten too.
  return write_descriptions(app, video_id, variant_ids, only_blank.value_or(false));
}

// Replaces the caption whatever it was before, which is what makes a running writer's later store
// for this version miss. An unknown id matches no row and still succeeds.
Status content_set_caption(Library& lib, std::int64_t variant_id, std::string caption) {
  auto conn = lib.conn.lock();
  if (auto r = conn->execute("UPDATE c_variants SET caption=?1 WHERE id=?2", caption, variant_id); !r)
    return fail(es(r.error()));
  return {};
}

}  // namespace keldrin::content
