// Content time and text hot paths, each beside its peer in the same run:
//   wall times to instants (abseil zones) beside glibc mktime with TZ set per zone;
//   the planner's indexed clash test beside a reference that tests every slot against every busy
//   post; norm and hook_key beside ICU's own lower-casing of the same texts.
#include <benchmark/benchmark.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "content/local_time.h"
#include "content/planner.h"
#include "content/settings.h"
#include "content/text_keys.h"
#include "fixture.h"
#include "library/library.h"

using namespace keldrin;

namespace {

const char* kZones[] = {"America/New_York", "America/Los_Angeles", "America/Sao_Paulo", "America/Chicago",
                        "Europe/London",    "Europe/Berlin",       "Europe/Moscow",     "Africa/Cairo",
                        "Asia/Tokyo",       "Asia/Kolkata",        "Asia/Tehran",       "Asia/Jerusalem",
                        "Australia/Sydney", "Australia/Lord_Howe", "Pacific/Auckland",  "Pacific/Chatham",
                        "America/Santiago", "Atlantic/Azores",     "America/Havana",    "Asia/Shanghai"};
constexpr int kPerZone = 50'000;

// One wall time in the two forms the sides take: text for local_to_utc_ms, which therefore also
// parses, and a filled tm for mktime.
struct Wall {
  std::string text;
  std::tm tm;
};

// Built once from a fixed seed, so both benchmarks convert the same times in every run. The outer
// index is the zone's index in kZones.
const std::vector<std::vector<Wall>>& walls() {
  static const auto all = [] {
    std::mt19937 rng(52);
    std::vector<std::vector<Wall>> out(std::size(kZones));
    for (auto& zone : out) {
      for (int i = 0; i < kPerZone; ++i) {
        std::tm t{};
        // Years run from 1990 to 2049, stored as tm wants them, counted from 1900: 90 to 149.
        t.tm_year = 1990 + static_cast<int>(rng() % 60) - 1900;
        t.tm_mon = static_cast<int>(rng() % 12);
        // Days stop at 28, so every date exists in every month.
        t.tm_mday = 1 + static_cast<int>(rng() % 28);
        t.tm_hour = static_cast<int>(rng() % 24);
        t.tm_min = static_cast<int>(rng() % 60);
        // A negative value makes mktime work out for itself whether daylight saving applies.
        t.tm_isdst = -1;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min);
        zone.push_back({buf, t});
      }
    }
    return out;
  }();
  return all;
}

void BM_LocalToUtc_Content(benchmark::State& state) {
  const auto& all = walls();
  for (auto _ : state) {
    std::int64_t sum = 0;
    // A wall time without a result adds 0 to the sum, which exists only to keep the conversions
    // from being optimised away.
    for (std::size_t z = 0; z < all.size(); ++z)
      for (const auto& w : all[z]) sum += content::local_to_utc_ms(w.text, kZones[z]).value_or(0);
    benchmark::DoNotOptimize(sum);
  }
  // 20 zones of 50,000 times make 1,000,000 items per pass.
  state.SetItemsProcessed(state.iterations() * std::size(kZones) * kPerZone);
}
BENCHMARK(BM_LocalToUtc_Content)->Unit(benchmark::kMillisecond);

void BM_LocalToUtc_Mktime(benchmark::State& state) {
  const auto& all = walls();
  for (auto _ : state) {
    std::int64_t sum = 0;
    // The zone is a setting of the whole process, so it is switched once per zone and then serves
    // all 50,000 times; walls() groups them by zone for this.
    for (std::size_t z = 0; z < all.size(); ++z) {
      ::setenv("TZ", kZones[z], 1);
      ::tzset();
      for (const auto& w : all[z]) {
        // mktime normalises the struct it is given, so it works on a copy and the shared times
        // stay as they were for the next pass.
        std::tm t = w.tm;
        sum += static_cast<std::int64_t>(std::mktime(&t)) * 1000;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::size(kZones) * kPerZone);
}
BENCHMARK(BM_LocalToUtc_Mktime)->Unit(benchmark::kMillisecond);

// A library with 20,000 busy posts on four networks over the coming year.
struct PlanFixture {
  std::filesystem::path dir = bench::temp_dir();
  std::shared_ptr<Library> lib;
  Json settings;
  std::vector<std::vector<std::string>> items;
  absl::CivilDay start{2026, 1, 1};
  // The same day as start; the two have to be moved together.
  std::int64_t now = 1767225600000;  // 2026-01-01T00:00Z

  // The busy posts all belong to variant 2 of video 2, while both planners are called with 1. The
  // connection lock ends with the constructor, and the planners take it again themselves.
  PlanFixture() {
    lib = bench::open_library(dir).value();
    auto c = lib->conn.lock();
    (void)c->exec("INSERT INTO c_videos(id, source_path, created_at) VALUES (1, '/a', 0), (2, '/b', 0);"
                  "INSERT INTO c_variants(id, video_id, variant_no) VALUES (1, 1, 1), (2, 2, 1);");
    const char* nets[] = {"instagram", "facebook", "tiktok", "youtube"};
    std::mt19937 rng(7);
    (void)c->exec("BEGIN");
    for (int i = 0; i < 20'000; ++i)
      (void)c->execute("INSERT INTO c_posts(variant_id, platform, post_type, status, scheduled_at_utc) "
                       "VALUES(2, ?1, 'reel', 'scheduled', ?2)",
                       nets[rng() % 4], now + static_cast<std::int64_t>(rng() % (3'000ULL * 86'400'000ULL)));
    (void)c->exec("COMMIT");
    settings = content::default_settings();
    settings["tz"] = "America/New_York";
    // Even items go to TikTok and YouTube, odd ones to Instagram and Facebook, so neighbouring
    // items never compete for a network.
    for (int i = 0; i < 1000; ++i)
      items.push_back(i % 2 ? std::vector<std::string>{"instagram", "facebook"} : std::vector<std::string>{"tiktok", "youtube"});
  }
  ~PlanFixture() { std::filesystem::remove_all(dir); }
};

PlanFixture& plan_fixture() {
  static PlanFixture f;
  return f;
}

// The planner as the rule is worded: every slot against every busy pair.
std::vector<std::int64_t> brute_force(PlanFixture& f) {
  auto c = f.lib->conn.lock();
  // A local list: the times chosen below are added to it and not to the database, so every call
  // starts from the same busy posts.
  auto busy = content::busy_times(*c, 1).value().pairs();
  auto zone = content::zone_named(content::tz_of(f.settings));
  auto slots = content::slots_of(f.settings);
  // Nothing is planned earlier than 45 minutes (2,700,000 ms) after now.
  std::int64_t spacing = content::spacing_of(f.settings), earliest = f.now + 2'700'000;
  std::vector<std::int64_t> out;
  absl::CivilDay day = f.start;
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    // The day carries on from the item before: if that one landed on 3 January, this one starts on
    // the 4th. Two items therefore never share a day.
    if (i) day += 1;
    std::optional<std::int64_t> got;
    // Tries the item's first day and up to 59 days after it.
    for (int tried = 0; tried < 60 && !got; ++tried) {
      if (tried) day += 1;
      for (const auto& s : slots) {
        auto at = content::local_to_utc_ms(absl::CivilSecond(day.year(), day.month(), day.day(), s.hour, s.minute, 0), zone);
        if (!at || *at < earliest) continue;
        bool clash = false;
        // Only a post on the same network counts, and the comparison is strict: with a spacing of
        // 3,600,000 ms, a post exactly that far away is allowed and one at 3,599,999 ms clashes.
        for (const auto& [when, net] : busy)
          for (const auto& n : f.items[i]) clash = clash || (net == n && std::llabs(when - *at) < spacing);
        if (clash) continue;
        // The item occupies its time on each of its networks, so later items keep their distance
        // from it as well.
        for (const auto& n : f.items[i]) busy.emplace_back(*at, n);
        got = at;
        break;
      }
    }
    // An item without a free slot ends the plan, which is then shorter than the list of items.
    if (!got) break;
    out.push_back(*got);
  }
  return out;
}

void BM_PlanTimes_Indexed(benchmark::State& state) {
  auto& f = plan_fixture();
  // Worked out before the loop, so it is not timed, and before the loop takes the connection lock,
  // which brute_force needs for itself.
  auto want = brute_force(f);
  for (auto _ : state) {
    auto c = f.lib->conn.lock();
    auto got = content::plan_times(*c, f.settings, f.items, f.start, 1, f.now);
    // Each pass is compared with the reference, so a fast but different plan is reported as an
    // error instead of a time.
    if (!got || *got != want) state.SkipWithError("the indexed plan differs from the reference");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PlanTimes_Indexed)->Unit(benchmark::kMillisecond);

void BM_PlanTimes_BruteForce(benchmark::State& state) {
  auto& f = plan_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(brute_force(f));
}
BENCHMARK(BM_PlanTimes_BruteForce)->Unit(benchmark::kMillisecond);

// Texts from a fixed seed that mix scripts, emoji, hashtags and letters with unusual lower-casing,
// such as the dotted capital I, which becomes two code points in the root locale.
const std::vector<std::string>& captions() {
  static const auto all = [] {
    const char* pieces[] = {"Late night", "STUDIO", "beats", "Été", "Straße", "ΟΔΟΣ", "Москва", "東京", "タワー",
                            "مرحبا", "🎵", "#producer", "#FYP", "don't", "3am", "ﬁnal", "İstanbul", "नमस्ते", "drop!!"};
    std::mt19937 rng(53);
    std::vector<std::string> out;
    for (int i = 0; i < 100'000; ++i) {
      std::string s;
      // Sizes count UTF-8 bytes, not characters: the target is 200 to 400, and the last piece may
      // go past it.
      std::size_t want = 200 + rng() % 201;
      while (s.size() < want) {
        s += pieces[rng() % std::size(pieces)];
        s += rng() % 9 ? " " : "\n";
      }
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

void BM_TextKeys_Norm(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : captions()) benchmark::DoNotOptimize(content::norm(c));
}
BENCHMARK(BM_TextKeys_Norm)->Unit(benchmark::kMillisecond);

void BM_TextKeys_HookKey(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : captions()) benchmark::DoNotOptimize(content::hook_key(c));
}
BENCHMARK(BM_TextKeys_HookKey)->Unit(benchmark::kMillisecond);

void BM_TextKeys_IcuToLower(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& c : captions()) {
      std::string out;
      // The root locale keeps the result independent of the machine's language. toLower changes
      // the temporary string in place and returns a reference to it, so the whole chain must stay
      // in one statement. The conversions from and to UTF-8 are part of the measured time.
      icu::UnicodeString::fromUTF8(c).toLower(icu::Locale::getRoot()).toUTF8String(out);
      benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TextKeys_IcuToLower)->Unit(benchmark::kMillisecond);

}  // namespace
