#include "content/captions.h"
#include "core/db.h"
#include "content/settings.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

// A stored text that is not blank, as stored; none for NULL, blank or an unreadable value.
std::optional<std::string> present(const db::Statement& st, int col) {
  auto v = st.strict_text(col);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::unique_ptr<RE2> cta_of(const Json& settings) {
  // An empty pattern would match every line and post empty captions: it counts as unset.
  std::string pattern = s_str(settings, "cta_regex");
  if (auto re = std::make_unique<RE2>(pattern, RE2::Quiet); re->ok() && !pattern.empty()) return re;
  return std::make_unique<RE2>(R"((?i)\bdm me\b)", RE2::Quiet);
}

std::string caption_for_variant(db::Connection& c, const Json& settings, std::string_view network,
                                std::int64_t variant_id, std::string_view body, const RE2& cta) {
  // The version's own choice first: blank means no line anywhere, other text is the line itself.
  if (auto st = c.prepare("SELECT cta FROM c_variants WHERE id=?1"); st && st->bind(1, variant_id)) {
    auto row = st->step();
    if (row && *row) {
      if (auto own = st->strict_text(0)) {
        std::string line = text::trim(*own);
        if (line.empty()) return clean_caption(body, cta);
        return caption_for(network, body, line, "{keyword}", cta);
      }
    }
  }
  std::optional<std::string> keyword, song_line;
  if (auto st = c.prepare(
          "SELECT s.dm_keyword, s.cta_line FROM c_variants x JOIN c_videos v ON v.id=x.video_id "
          "JOIN c_songs s ON s.id=v.song_id WHERE x.id=?1");
      st && st->bind(1, variant_id)) {
    auto row = st->step();
    if (row && *row) {
      keyword = present(*st, 0);
      song_line = present(*st, 1);
    }
  }
  // A song line that needs a keyword the song lacks is not used.
  if (song_line && (keyword || song_line->find("{keyword}") == std::string::npos)) {
    std::string line = replace_all(*song_line, "{keyword}", keyword.value_or(""));
    return caption_for(network, body, line, "{keyword}", cta);
  }
  return caption_for(network, body, keyword, s_str(settings, "cta_template"), cta);
}

}  // namespace keldrin::content
