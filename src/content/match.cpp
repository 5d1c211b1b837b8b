#include "content/match.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "content/text_keys.h"
#include "core/text.h"

namespace keldrin::content {

namespace {

constexpr double kNoDate = 999;
constexpr double kMsPerDay = 86'400'000;
constexpr double kSureText = 0.6;   // a hook this well seen settles a pair on its own
constexpr double kShowsHook = 0.3;  // below this the hook is taken as not on screen
constexpr double kSameLength = 0.5;
constexpr double kNearLength = 1.5;  // a little off, which takes a hook seen this well:
constexpr double kNearText = 0.7;

// The texts read off the files and the candidates' hooks, each normalised once for all pairs.
struct Texts {
  WordSets words;
  std::vector<std::optional<std::size_t>> seen;  // per file; none when it was not read
  std::vector<std::optional<std::size_t>> hook;  // per candidate; none when blank

  Texts(const std::vector<FileInfo>& files, const std::vector<Want>& wants) {
    seen.reserve(files.size());
    for (const auto& f : files)
      seen.push_back(f.text ? std::optional(words.add_seen(*f.text)) : std::nullopt);
    hook.reserve(wants.size());
    for (const auto& w : wants)
      hook.push_back(text::trim(w.text).empty() ? std::nullopt : std::optional(words.add_hook(w.text)));
  }
  // hook_sim of the file's text and the candidate's hook; -1 when either is missing.
  double sim(std::size_t file, std::size_t cand) const {
    return seen[file] && hook[cand] ? words.sim(*seen[file], *hook[cand]) : -1.0;
  }
};

double days_apart(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return kNoDate;
  return static_cast<double>(a > b ? a - b : b - a) / kMsPerDay;
}

// Halves away from zero, printed without a fraction.
std::string whole(double x) { return fmt::format("{}", static_cast<long long>(std::round(x))); }

std::string why_of(const ScoredPair& p, double d) {
  std::string why;
  if (p.similarity >= kSureText)
    why = "hook ✓ · ";
  else if (p.similarity >= 0)
    why = fmt::format("hook {}% · ", whole(p.similarity * 100));
  why += d <= kSameLength ? "length ✓" : "length ≈";
  if (p.days_apart < kNoDate)
    why += p.days_apart < 1 ? " · same day" : fmt::format(" · {} days apart", whole(p.days_apart));
  return why;
}

}  // namespace

std::vector<ScoredPair> score_pairs(const std::vector<FileInfo>& files, const std::vector<Want>& wants) {
  const Texts texts(files, wants);
  std::vector<ScoredPair> pairs;
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    const auto& f = files[fi];
    for (std::size_t ci = 0; ci < wants.size(); ++ci) {
      const auto& w = wants[ci];
      const double d = std::abs(w.length - f.length);
      // Dropped whatever the text says, so the words need not be compared.
      if (!(d <= kNearLength)) continue;
      const double sim = texts.sim(fi, ci);
      if (sim >= 0 && sim < kShowsHook) continue;
      if (!(d <= kSameLength || sim >= kNearText)) continue;
      const double days = days_apart(f.date, w.date);
      const double date_factor = days <= 2 ? 1.0 : std::max(0.0, 1.0 - (days - 2) / 45);
      const double text_term = sim < 0 ? 0.0 : sim >= kSureText ? 3 * sim : -1.5 * (kSureText - sim);
      pairs.push_back({date_factor + text_term - 0.5 * d, fi, ci, sim, days});
    }
  }
  return pairs;
}

std::vector<Proposal> match_files(const std::vector<FileInfo>& files, const std::vector<Want>& wants) {
  auto pairs = score_pairs(files, wants);
  std::vector<std::size_t> pair_count(files.size());
  for (const auto& p : pairs) ++pair_count[p.file];
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });

  // Positions index these directly: the walk stays linear in the pairs.
  std::vector<bool> file_used(files.size()), cand_used(wants.size());
  std::vector<Proposal> out;
  for (const auto& p : pairs) {
    if (file_used[p.file] || cand_used[p.cand]) continue;
    file_used[p.file] = cand_used[p.cand] = true;
    const bool sure =
        p.similarity >= kSureText || (pair_count[p.file] == 1 && (p.similarity < 0 || p.days_apart <= 7));
    const double d = std::abs(wants[p.cand].length - files[p.file].length);
    out.push_back({wants[p.cand].variant_id, p.file, sure, why_of(p, d)});
  }
  return out;
}

std::vector<Proposal> find_originals(const std::vector<FileInfo>& files, const std::vector<Want>& wants,
                                     const std::unordered_set<std::size_t>& matched) {
  Texts texts(files, wants);
  std::unordered_set<std::int64_t> proposed;
  std::vector<Proposal> out;
  std::vector<std::size_t> cands;
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    if (!files[fi].text || matched.contains(fi)) continue;
    cands.clear();
    for (std::size_t ci = 0; ci < wants.size(); ++ci)
      if (std::abs(wants[ci].length - files[fi].length) <= kSameLength) cands.push_back(ci);
    if (cands.empty()) continue;
    auto shows_hook = [&](std::size_t ci) { return texts.sim(fi, ci) >= kShowsHook; };
    if (std::ranges::any_of(cands, shows_hook)) continue;
    const std::int64_t video = wants[cands[0]].video_id;
    auto other = [&](std::size_t ci) { return wants[ci].video_id != video || wants[ci].has_original; };
    if (std::ranges::any_of(cands, other) || proposed.contains(video)) continue;
    proposed.insert(video);
    const std::size_t n = cands.size();
    out.push_back({video, fi, n != 1,
                   fmt::format("no hook on screen · length ✓ · {} version{}", n, n == 1 ? "" : "s")});
  }
  return out;
}

}  // namespace keldrin::content
