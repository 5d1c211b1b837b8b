/*
 * Loads the stage ladder from the settings and locates its milestones by name. stages returns a
 * non-empty list, either the stored one or the default, and milestones turns such a list into
 * positions. Those positions are indexes into that same list and mean nothing for another ladder.
 */
#include "activity/stages.h"

#include "core/json.h"

namespace keldrin::progress {
namespace {

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::size_t> find(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (same_ascii(names[i], name)) return i;
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& default_stages() {
  static const std::vector<std::string> ladder = {
      "Idea",    "Sketch / Drop", "Arrangement", "Sound Design Polish",
      "Mixdown", "Master",        "Ready",       "Released"};
  return ladder;
}

std::vector<std::string> stages(db::Connection& conn) {
  auto text = conn.query_text("SELECT value FROM settings WHERE key='stages'");
  if (!text || !*text) return default_stages();
  auto j = parse_json(**text);
  if (!j || !j->is_array() || j->empty()) return default_stages();
  std::vector<std::string> names;
  for (const auto& v : *j) {
    // One entry that is not a text rejects the whole setting, since skipping it would shift the
    // positions of the stages after it.
    if (!v.is_string()) return default_stages();
    names.push_back(v.get<std::string>());
  }
  return names;
}

Milestones milestones(const std::vector<std::string>& names) {
  Milestones m;
  m.master = find(names, "master");
  // The default ladder gives master 5 and ready 6. A ladder of five stages with neither name gives
  // ready 3, and a single stage gives 0.
  if (auto r = find(names, "ready")) {
    m.ready = *r;
  } else if (auto d = find(names, "released")) {
    m.ready = *d;
  } else {
    m.ready = names.size() < 2 ? 0 : names.size() - 2;
  }
  return m;
}

}  // namespace keldrin::progress
