// Release packs: the names, the plan with its suggestions, the checks on real files that ffmpeg
// makes at test time, and the build through the command table.
#include "release/release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "als_fixture.h"
#include "command_fixture.h"
#include "core/fileio.h"
#include "core/process.h"
#include "library/library.h"
#include "core/clock.h"
#include "wav_fixture.h"
#include "web_process.h"

using namespace keldrin;

namespace {

namespace fs = std::filesystem;

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run(argv);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

// A short tone in the codec and rate given.
void audio(const fs::path& out, std::vector<std::string> codec) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  ffmpeg(args);
}

void image(const fs::path& out, int w, int h) {
  ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c=red:s={}x{}", w, h), "-frames:v", "1", out.string()});
}

// A WAV header of our own: format code, bits and rate as given, a few bytes of data.
void raw_wav(const fs::path& p, std::uint16_t code, std::uint16_t bits, std::uint32_t rate) {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string data(64, '\0');
  std::string h = "RIFF";
  le(h, static_cast<std::uint32_t>(36 + data.size()), 4);
  h += "WAVEfmt ";
  le(h, 16, 4);
  le(h, code, 2);
  le(h, 1, 2);
  le(h, rate, 4);
  le(h, rate * bits / 8, 4);
  le(h, bits / 8, 2);
  le(h, bits, 2);
  h += "data";
  le(h, static_cast<std::uint32_t>(data.size()), 4);
  std::ofstream(p, std::ios::binary) << h << data;
}

// A small WAV, its folders made first.
void wav(const fs::path& p, const std::vector<std::int16_t>& samples) {
  fs::create_directories(p.parent_path());
  write_wav(p, samples);
}

void text_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string bytes(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable " + p.string() + ">";
}

Json finding(const char* level, std::string text) {
  return Json{{"level", level}, {"text", std::move(text)}};
}

const Json kNoArtwork = finding("warn", "No artwork yet. Most distributors need a 3000 × 3000 JPG or PNG.");

TEST(ReleaseNames, BaseNamesExtensionsAndInstrumentals) {
  struct Case {
    Json plan;
    std::string base;
  };
  const std::vector<Case> bases = {
      {{{"artist", "A"}, {"title", "T"}, {"featuring", "F"}, {"version", "Extended Mix"}},
       "A - T (feat. F) (Extended Mix)"},
      {{{"artist", "  "}, {"title", "T"}}, "T"},
      {{{"artist", "A"}, {"title", ""}}, "A"},
      {{{"artist", "A"}, {"title", "What?"}}, "A - What-"},
      {{{"artist", "A/B"}, {"title", "x:y*z"}}, "A-B - x-y-z"},
      {{{"artist", ""}, {"title", "  ..Night\t\u3000 Ride.. "}}, "Night Ride"},
      {{{"artist", ""}, {"title", "..."}}, ""},
      {{{"artist", true}, {"title", 12}}, "Yes - 12"},
      {{{"title", Json::array({"x"})}}, ""},
  };
  for (const auto& c : bases) EXPECT_EQ(release::base_name(c.plan), c.base) << c.plan.dump();

  const std::vector<std::pair<std::string, std::string>> exts = {
      {"/a/mix.WAV", "wav"}, {"/a/cover.JPEG", "jpeg"}, {"/a/master", ""},  {"/a/.cover", ""},
      {"/a/mix.", ""},       {"/a/x.tar.Gz", "gz"},     {"/a/x.w\xff", ""},
  };
  for (const auto& [path, ext] : exts) EXPECT_EQ(release::ext_of(path), ext) << path;

  const std::vector<std::pair<std::string, bool>> instr = {
      {"Song (Instrumental).wav", true}, {"Instrument Test.wav", true}, {"Song [INST].wav", true},
      {"Song no vox.wav", true},         {"Song NoVox.wav", true},      {"Song No Vocals.wav", true},
      {"Song inst.wav", true},           {"Instinct.wav", false},       {"Song master.wav", false},
  };
  for (const auto& [name, want] : instr) EXPECT_EQ(release::is_instrumental(name), want) << name;
}

class ReleaseChecks : public ::testing::Test {
 protected:
  Json check(const Json& plan, const std::vector<release::BounceLite>& b = {}) {
    return release::checks(plan, b);
  }
  Json master_plan(const fs::path& m) { return {{"master", m.string()}, {"artist", "A"}}; }
  TempDir tmp;
};

TEST_F(ReleaseChecks, MasterHeadersFromRealFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> codec;  // empty: the file is made otherwise below
    Json findings;
  };
  const Json hz22 = finding("bad", "The master is 22050 Hz. Use 44.1 kHz or higher.");
  const Json bit8 = finding("bad", "The master is 8-bit. Use 16- or 24-bit.");
  const Json bit32 = finding("warn", "The master is 32-bit. Some distributors only take 16- or 24-bit WAVs.");
  const std::vector<Case> cases = {
      {"u8.wav", {"-c:a", "pcm_u8", "-ar", "22050"}, {hz22, bit8}},
      {"s32.wav", {"-c:a", "pcm_s32le", "-ar", "48000"}, {bit32}},
      {"f32.wav", {"-c:a", "pcm_f32le", "-ar", "48000"}, {bit32}},  // written as extensible WAV
      {"s24.wav", {"-c:a", "pcm_s24le", "-ar", "48000"}, Json::array()},
      {"s16.wav", {"-c:a", "pcm_s16le", "-ar", "44100"}, Json::array()},
      {"low.aiff", {"-c:a", "pcm_s16be", "-ar", "22050"}, {hz22}},
      {"s24.aiff", {"-c:a", "pcm_s24be", "-ar", "96000"}, Json::array()},
      {"low.flac",
       {"-c:a", "flac", "-ar", "16000"},
       {finding("bad", "The master is 16000 Hz. Use 44.1 kHz or higher.")}},
      {"hi.flac", {"-c:a", "flac", "-sample_fmt", "s32", "-ar", "48000"}, Json::array()},  // 24-bit FLAC
      {"float.wav", {}, Json::array()},
      {"int32.wav", {}, {bit32}},
      {"wide.wav", {}, Json::array()},
      {"text.wav", {}, Json::array()},
      {"Mix.MP3", {}, {finding("bad", "The master is an .mp3. Distributors want a WAV (or AIFF/FLAC).")}},
      {"master", {}, {finding("bad", "The master is an .. Distributors want a WAV (or AIFF/FLAC).")}},
  };
  raw_wav(tmp / "float.wav", 3, 32, 48000);
  raw_wav(tmp / "int32.wav", 1, 32, 48000);
  raw_wav(tmp / "wide.wav", 1, 64, 48000);
  text_file(tmp / "text.wav", "not audio at all\n");
  text_file(tmp / "Mix.MP3", "ID3 junk");
  write_wav(tmp / "master", {0, 100, 0});
  for (const auto& c : cases) {
    if (!c.codec.empty()) audio(tmp / c.name, c.codec);
    Json want = c.findings;
    want.push_back(kNoArtwork);
    EXPECT_EQ(check(master_plan(tmp / c.name)), want) << c.name;
  }
  auto gone = (tmp / "gone.wav").string();
  EXPECT_EQ(check(master_plan(gone)),
            Json({finding("bad", "The master file is missing: " + gone), kNoArtwork}));
}

TEST_F(ReleaseChecks, LoudnessComesFromTheMeasuredBounceOfThatExactPath) {
  auto m = (tmp / "m.wav").string();
  write_wav(m, {0, 100, 0}, 48000);
  struct Case {
    std::optional<double> tp, lufs;
    Json findings;
  };
  const std::vector<Case> cases = {
      {0.0, {}, {finding("warn", "True peak is +0.0 dBTP. Spotify and Apple recommend -1 dBTP or lower.")}},
      {-0.6, {}, {finding("warn", "True peak is -0.6 dBTP. Spotify and Apple recommend -1 dBTP or lower.")}},
      {-1.0, -7.0, Json::array()},
      {0.3,
       -6.9,
       {finding("bad",
                "True peak is +0.3 dBTP. It will clip on streaming. Put a true-peak limiter at about -1 dBTP "
                "and re-export."),
        finding("info", "-6.9 LUFS: streaming services will turn it down to about -14.")}},
      {{}, -5, {finding("info", "-5.0 LUFS: streaming services will turn it down to about -14.")}},
  };
  for (const auto& c : cases) {
    std::vector<release::BounceLite> b = {{c.lufs, c.tp, m, "m.wav"}};
    Json want = c.findings;
    want.push_back(kNoArtwork);
    EXPECT_EQ(check(master_plan(m), b), want) << (c.tp ? *c.tp : 99);
  }
  // The same file reached through another path text was not measured as this song's bounce.
  std::vector<release::BounceLite> loud = {{-3.0, 0.5, m, "m.wav"}};
  EXPECT_EQ(check(master_plan(tmp.path().string() + "/./m.wav"), loud), Json({kNoArtwork}));
}

TEST_F(ReleaseChecks, ArtworkSizesAndKinds) {
  auto m = tmp / "m.wav";
  write_wav(m, {0, 1}, 48000);
  image(tmp / "square.jpg", 3000, 3000);
  image(tmp / "small.jpg", 1400, 1400);
  image(tmp / "wide.png", 3000, 2000);
  image(tmp / "big.webp", 4000, 4000);
  text_file(tmp / "broken.webp", "RIFF....WEBPVP8 nothing here at all, really nothing");
  struct Case {
    std::string name;
    Json findings;
  };
  const std::vector<Case> cases = {
      {"square.jpg", Json::array()},
      {"small.jpg",
       {finding("warn", "Artwork is 1400 × 1400. Most distributors want at least 3000 × 3000.")}},
      {"wide.png", {finding("bad", "Artwork is 3000 × 2000. It has to be square.")}},
      {"big.webp", {finding("warn", "Artwork is a .webp. Distributors want JPG or PNG.")}},
      {"broken.webp", {finding("bad", "Can't read the artwork image.")}},
      {"none.png", {finding("bad", "The artwork file is missing: " + (tmp / "none.png").string())}},
  };
  for (const auto& c : cases) {
    Json plan = master_plan(m);
    plan["artwork"] = (tmp / c.name).string();
    EXPECT_EQ(check(plan), c.findings) << c.name;
  }
}

TEST_F(ReleaseChecks, EveryMissingPieceInItsOrder) {
  fs::create_directories(tmp / "stems" / ".cache");
  text_file(tmp / "stems" / "notes.txt", "x");
  wav(tmp / "stems" / ".cache" / "hidden.wav", {0, 1});
  auto instr = (tmp / "gone instr.wav").string();
  Json plan = {
      {"instrumental", instr}, {"stems", (tmp / "stems").string()}, {"artist", "   "}, {"title", "T"}};
  EXPECT_TRUE(release::stem_files(tmp / "stems").empty());
  EXPECT_EQ(check(plan), Json({finding("bad", "No master picked yet."),
                               finding("bad", "The instrumental file is missing: " + instr),
                               finding("bad", "The stems folder has no audio in it."), kNoArtwork,
                               finding("bad", "No artist name.")}));
}

// The commands as the release dialog calls them; the desktop's opener is a stand-in that logs.
class ReleaseCommands : public keldrin::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    old_path_ = std::getenv("PATH");
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    CommandTest::TearDown();
  }
  void song(int id, const std::string& name, const fs::path& folder, const std::string& extra = "") {
    fs::create_directories(folder);
    sql(fmt::format(
        "INSERT INTO songs(id, name, folder, group_key, created_at) VALUES({}, '{}', '{}', 'k', 0)", id, name,
        folder.string()));
    if (!extra.empty()) sql(fmt::format("UPDATE songs SET {} WHERE id={}", extra, id));
  }
  void bounce(int song_id, const fs::path& p, std::int64_t mtime, const std::string& extra = "") {
    sql(fmt::format(
        "INSERT INTO bounces(path, song_id, file_name, mtime, size, first_seen) VALUES('{}', {}, '{}', {}, "
        "1, 0)",
        p.string(), song_id, p.filename().string(), mtime));
    if (!extra.empty()) sql(fmt::format("UPDATE bounces SET {} WHERE path='{}'", extra, p.string()));
  }
  void set(int song_id, const std::string& path, std::int64_t mtime, const std::string& info) {
    sql(fmt::format(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
        "first_seen) VALUES('{}', {}, '/m', 'x.als', 'k', {}, 0, 1, 0, '{}', 0)",
        path, song_id, mtime, info));
  }
  std::vector<std::string> opened_paths(std::size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
      out.clear();
      std::ifstream in(opened);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  std::int64_t count(const std::string& q) {
    auto c = lib->conn.lock();
    auto n = c->query_int(q);
    return n && *n ? **n : -1;
  }
  std::optional<Json> setting(const std::string& key) {
    auto c = lib->conn.lock();
    return release::setting(*c, key);
  }

  fs::path bin = tmp / "bin", opened = tmp / "opened.log";
  fs::path out = tmp / "out";

 private:
  std::string old_path_;
};

TEST_F(ReleaseCommands, PlanFillsTheGapsFromTheSongItsSetsBouncesAndFolders) {
  fs::path f = tmp / "My Song";
  song(1, "My Song", f, "current_set='/m/cur.als'");
  set(1, "/m/newer.als", 9000, R"({"bpm":120,"key":"A minor"})");
  set(1, "/m/cur.als", 1000, R"({"bpm":127.456,"key":"F minor"})");
  write_wav(f / "My Song master.wav", {0, 100, 0}, 48000);
  write_wav(f / "My Song final mix.wav", {0, 100, 0}, 48000);
  write_wav(f / "My Song (Instrumental).wav", {0, 1}, 48000);
  wav(f / "Stems" / "kick.wav", {0, 1});
  bounce(1, f / "My Song master.wav", 1000, "lufs=-9.5, true_peak=-1.5");
  bounce(1, f / "My Song final mix.wav", 2000, "lufs=-8.04");
  bounce(1, f / "My Song (Instrumental).wav", 3000);
  bounce(1, f / "Gone.wav", 4000);
  image(f / "back.png", 16, 16);
  image(f / "Cover Final.jpg", 3000, 3000);
  sql(R"(INSERT INTO settings(key, value) VALUES('release:1', '{"master":"  ","title":"My Title","foo":1,"genre":"","explicit":true}'))");

  Json r = ok("release_plan", {{"songId", 1}, {"artist", "  DJ X "}});
  Json want_plan = {{"master", (f / "My Song master.wav").string()},
                    {"instrumental", (f / "My Song (Instrumental).wav").string()},
                    {"stems", (f / "Stems").string()},
                    {"artwork", (f / "Cover Final.jpg").string()},
                    {"title", "My Title"},
                    {"artist", "DJ X"},
                    {"genre", ""},
                    {"bpm", "127.46"},
                    {"key", "F minor"},
                    {"explicit", true},
                    {"foo", 1}};
  EXPECT_EQ(r["plan"], want_plan);
  EXPECT_EQ(r["suggested"], Json({"master", "instrumental", "stems", "artwork", "artist", "bpm", "key"}));
  EXPECT_EQ(r["checks"], Json::array());
  EXPECT_EQ(r["base"], "DJ X - My Title");
  std::string outdir = (home / "Music" / "Varnel Releases").string();
  EXPECT_EQ(r["outDir"], outdir);
  EXPECT_EQ(r["folder"], outdir + "/DJ X - My Title");
  EXPECT_EQ(r["stemCount"], 1);
  EXPECT_EQ(r["lastBuilt"], Json());
  ASSERT_EQ(r["bounces"].size(), 3u);  // the file that is gone is left out
  EXPECT_EQ(r["bounces"][0], Json({{"lufs", nullptr},
                                   {"name", "My Song (Instrumental).wav"},
                                   {"path", (f / "My Song (Instrumental).wav").string()},
                                   {"true_peak", nullptr}}));
  EXPECT_EQ(r["bounces"][1]["lufs"], -8.04);
  // Nothing was stored by asking.
  EXPECT_EQ(setting("release:1")->size(), 5u);

  // Whole tempos lose their fraction; a song key wins over the set's.
  sql("UPDATE sets SET info='{\"bpm\":128.0}' WHERE path='/m/cur.als'");
  sql("UPDATE songs SET key='C major', genre='House' WHERE id=1");
  r = ok("release_plan", {{"songId", 1}, {"artist", ""}});
  EXPECT_EQ(r["plan"]["bpm"], "128");
  EXPECT_EQ(r["plan"]["key"], "C major");
  EXPECT_EQ(r["plan"]["genre"], "House");  // a saved blank stays blank only while there is no suggestion
  EXPECT_FALSE(r["plan"].contains("artist"));
  EXPECT_EQ(r["checks"].back(), finding("bad", "No artist name."));

  EXPECT_EQ(error("release_plan", {{"songId", 99}, {"artist", "A"}}), "song not found");
}

TEST_F(ReleaseCommands, AFileLeftOutStaysOutUntilOneIsPickedAgain) {
  fs::path f = tmp / "My Song";
  song(1, "My Song", f, "");
  write_wav(f / "My Song master.wav", {0, 100, 0}, 48000);
  write_wav(f / "My Song (Instrumental).wav", {0, 1}, 48000);
  bounce(1, f / "My Song master.wav", 1000);
  bounce(1, f / "My Song (Instrumental).wav", 2000);
  const std::string instrumental = (f / "My Song (Instrumental).wav").string();
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["plan"]["instrumental"], instrumental);

  // Left out, as the dialog saves it: the next plan, and one after a restart, keeps it blank.
  ok("release_save", {{"songId", 1}, {"plan", {{"instrumental", ""}, {"left_out", {"instrumental"}}}}});
  Json r = ok("release_plan", {{"songId", 1}, {"artist", "A"}});
  EXPECT_EQ(r["plan"]["instrumental"], "");
  EXPECT_EQ(r["plan"]["left_out"], Json({"instrumental"}));
  EXPECT_EQ(std::find(r["suggested"].begin(), r["suggested"].end(), Json("instrumental")),
            r["suggested"].end());
  EXPECT_EQ(r["plan"]["master"], (f / "My Song master.wav").string());  // the other gaps still fill

  // Picked again (the dialog drops the key from the list): suggestions fill it once more when blank.
  ok("release_save", {{"songId", 1}, {"plan", {{"instrumental", ""}}}});
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["plan"]["instrumental"], instrumental);
}

TEST_F(ReleaseCommands, StemsFolderSearchAsksExportFoldersForTheSongsName) {
  fs::path exports = tmp / "exports";
  song(2, "My Song", tmp / "plain");
  wav(exports / "Other Song Stems" / "a.wav", {0, 1});
  wav(exports / "My Song STEMS" / "a.wav", {0, 1});
  wav(exports / "My Song STEMS" / "b.wav", {0, 1});
  sql(fmt::format("INSERT INTO settings(key, value) VALUES('bounce_dirs', '[\"{}\"]')", exports.string()));
  Json r = ok("release_plan", {{"songId", 2}, {"artist", "A"}});
  EXPECT_EQ(r["plan"]["stems"], (exports / "My Song STEMS").string());
  EXPECT_EQ(r["stemCount"], 2);
  EXPECT_EQ(r["bounces"], Json::array());
  EXPECT_FALSE(r["plan"].contains("master"));
  EXPECT_EQ(r["checks"][0], finding("bad", "No master picked yet."));
}

TEST_F(ReleaseCommands, BuildWritesTheNamedCopiesAndBothMetadataFiles) {
  song(1, "T", tmp / "song");
  fs::path src = tmp / "src";
  fs::create_directories(src);
  write_wav(src / "mix.WAV", {0, 1000, -1000, 0}, 48000);
  text_file(src / "cover.JPEG", std::string("\xFF\xD8\xFF\xE0 cover bytes", 16));
  wav(src / "stems" / "A - T - 01 Drums.wav", {1, 2, 3});
  wav(src / "stems" / "03_Bass.aif", {4, 5});
  wav(src / "stems" / "Kick - Top.wav", {6});
  ok("release_set_out", {{"dir", out.string()}});
  Json plan = {{"title", "T"},
               {"artist", "A"},
               {"master", (src / "mix.WAV").string()},
               {"artwork", (src / "cover.JPEG").string()},
               {"stems", (src / "stems").string()},
               {"explicit", true},
               {"bpm", 124},
               {"credits", "Wörds by A"}};

  Json r = ok("release_build", {{"songId", 1}, {"plan", plan}});
  fs::path pack = out / "A - T";
  const std::vector<std::string> files = {"A - T.wav",
                                          "A - T - Artwork.jpg",
                                          "Stems/A - T - Bass.aif",
                                          "Stems/A - T - Drums.wav",
                                          "Stems/A - T - Kick - Top.wav",
                                          "metadata.json",
                                          "metadata.txt"};
  EXPECT_EQ(r, Json({{"dir", pack.string()}, {"files", files}}));
  EXPECT_EQ(bytes(pack / "A - T.wav"), bytes(src / "mix.WAV"));
  EXPECT_EQ(bytes(pack / "A - T - Artwork.jpg"), bytes(src / "cover.JPEG"));
  EXPECT_EQ(bytes(pack / "Stems/A - T - Drums.wav"), bytes(src / "stems" / "A - T - 01 Drums.wav"));
  EXPECT_EQ(bytes(pack / "Stems/A - T - Bass.aif"), bytes(src / "stems" / "03_Bass.aif"));
  EXPECT_EQ(bytes(pack / "Stems/A - T - Kick - Top.wav"), bytes(src / "stems" / "Kick - Top.wav"));

  std::string json = bytes(pack / "metadata.json");
  std::smatch when;
  ASSERT_TRUE(std::regex_search(json, when,
                                std::regex(R"re("built_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")re")));
  EXPECT_EQ(json,
            "{\n  \"artist\": \"A\",\n  \"bpm\": \"124\",\n  \"built_at\": \"" + when[1].str() +
                "\",\n  \"built_by\": \"Varnel\",\n  \"credits\": \"Wörds by A\",\n  \"explicit\": \"Yes\",\n"
                "  \"featuring\": \"\",\n  \"files\": [\n    \"A - T.wav\",\n    \"A - T - Artwork.jpg\",\n"
                "    \"Stems/A - T - Bass.aif\",\n    \"Stems/A - T - Drums.wav\",\n"
                "    \"Stems/A - T - Kick - Top.wav\"\n  ],\n  \"genre\": \"\",\n  \"isrc\": \"\",\n"
                "  \"key\": \"\",\n  \"label\": \"\",\n  \"release_date\": \"\",\n  \"title\": \"T\",\n"
                "  \"upc\": \"\",\n  \"version\": \"\"\n}");
  EXPECT_EQ(bytes(pack / "metadata.txt"),
            "Title: T\nArtist: A\nBPM: 124\nExplicit: Yes\nCredits: Wörds by A\n\nFiles:\n  A - T.wav\n"
            "  A - T - Artwork.jpg\n  Stems/A - T - Bass.aif\n  Stems/A - T - Drums.wav\n"
            "  Stems/A - T - Kick - Top.wav\n");

  // The record, the milestone, the opened folder and the event.
  auto built = setting("release_built:1");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["dir"], pack.string());
  EXPECT_EQ((*built)["files"], 7);
  std::int64_t at = (*built)["at"];
  EXPECT_EQ(count(fmt::format(
                "SELECT COUNT(*) FROM events WHERE type='release_pack_built' AND id='release:1:{}' "
                "AND at={} AND song_id=1 AND xp=0 AND json_extract(data, '$.files[6]')='metadata.txt'",
                at, at)),
            1);
  EXPECT_EQ(*setting("release:1"), plan);
  EXPECT_EQ(opened_paths(1), std::vector<std::string>{pack.string()});
  EXPECT_TRUE(app.wait_for_event("progress-changed"));
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["lastBuilt"], *built);

  // A rebuild starts the stems over: a stem gone from the source leaves the pack too, and the
  // build counts as a milestone of its own.
  fs::remove(src / "stems" / "Kick - Top.wav");
  while (library::now_ms() <= at) std::this_thread::yield();
  r = ok("release_build", {{"songId", 1}, {"plan", plan}});
  EXPECT_EQ(r["files"].size(), 6u);
  EXPECT_FALSE(fs::exists(pack / "Stems/A - T - Kick - Top.wav"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE type='release_pack_built'"), 2);

  // Without stems in the plan the old Stems folder stays and is not listed.
  plan.erase("stems");
  r = ok("release_build", {{"songId", 1}, {"plan", plan}});
  EXPECT_EQ(r["files"].size(), 4u);
  EXPECT_TRUE(fs::exists(pack / "Stems/A - T - Drums.wav"));
}

TEST_F(ReleaseCommands, BuildFailuresSayWhatIsMissingAndKeepWhatWasDone) {
  song(1, "T", tmp / "song");
  write_wav(tmp / "m.wav", {0, 1});
  ok("release_set_out", {{"dir", out.string()}});
  std::string gone = (tmp / "gone.wav").string();
  struct Case {
    Json plan;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"artist", "A"}, {"title", "T"}, {"master", gone}}, "Pick a master first."},
      {{{"artist", "A"}, {"title", "  "}, {"master", (tmp / "m.wav").string()}},
       "The release needs a title."},
      {{{"artist", "A"}, {"title", "T"}, {"master", (tmp / "m.wav").string()}, {"instrumental", gone}},
       "Couldn't copy " + gone + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", c.plan}}), c.error) << c.plan.dump();
    EXPECT_EQ(*setting("release:1"), c.plan);
  }
  // The copy failure leaves no partial pack behind, nor its hidden build folder.
  EXPECT_TRUE(!fs::exists(out) || fs::directory_iterator(out) == fs::directory_iterator());
  EXPECT_FALSE(setting("release_built:1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE type='release_pack_built'"), 0);

  // A rebuild that fails keeps the old pack whole and its record.
  const Json good = {{"artist", "A"}, {"title", "T"}, {"master", (tmp / "m.wav").string()}};
  ok("release_build", {{"songId", 1}, {"plan", good}});
  const auto record = setting("release_built:1");
  const std::string meta = bytes(out / "A - T" / "metadata.json");
  EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", cases[2].plan}}), cases[2].error);
  EXPECT_EQ(bytes(out / "A - T" / "metadata.json"), meta);
  EXPECT_EQ(bytes(out / "A - T" / "A - T.wav"), bytes(tmp / "m.wav"));
  EXPECT_EQ(setting("release_built:1"), record);
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["lastBuilt"], *record);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"A - T"});

  // A build killed after its pack went in place left only its mark; the next build, even one
  // that fails, must not forget which pack is there.
  const std::int64_t killed_at = record->at("at").get<std::int64_t>() + 5000;
  auto doc = *parse_json(meta);
  doc["built_at"] = keldrin::iso(killed_at);
  write_bytes(out / "A - T" / "metadata.json", doc.dump(2));
  sql(fmt::format("INSERT INTO settings(key, value) VALUES('release_building:1', '{{\"at\":{}}}')", killed_at));
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["lastBuilt"]["at"], killed_at);
  EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", cases[2].plan}}), cases[2].error);
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["lastBuilt"]["at"], killed_at);
}

TEST_F(ReleaseCommands, UnknownSongsRelativeFoldersAndOverlongNamesAreRefusedClearly) {
  song(1, "T", tmp / "song");
  write_wav(tmp / "m.wav", {0, 1});
  ok("release_set_out", {{"dir", out.string()}});
  const Json plan = {{"artist", "A"}, {"title", "T"}, {"master", (tmp / "m.wav").string()}};
  for (std::int64_t id :
       {std::int64_t{-1}, std::int64_t{0}, std::numeric_limits<std::int64_t>::max(), std::int64_t{424242}})
    EXPECT_EQ(error("release_build", {{"songId", id}, {"plan", plan}}), "That song isn't in the library.")
        << id;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 0);

  for (const char* dir : {"packs", "./packs", "../x", "~/Music"})
    EXPECT_EQ(error("release_set_out", {{"dir", dir}}), "Choose a full folder path for release packs.")
        << dir;
  EXPECT_EQ(*setting("release_dir"), out.string());

  Json long_title = plan;
  long_title["title"] = std::string(300, 'x');
  EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", long_title}}),
            "The release's file names would be too long. Shorten the title, artist or version.");
  long_title["title"] = std::string(240, 'x');  // the folder fits, the instrumental's name would not
  long_title["instrumental"] = (tmp / "m.wav").string();
  EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", long_title}}),
            "The release's file names would be too long. Shorten the title, artist or version.");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ReleaseCommands, LineBreaksInAFieldStayInsideItsLine) {
  song(1, "T", tmp / "song");
  write_wav(tmp / "m.wav", {0, 1});
  ok("release_set_out", {{"dir", out.string()}});
  const Json plan = {{"artist", "A"},
                     {"title", "T"},
                     {"master", (tmp / "m.wav").string()},
                     {"credits", "Words by A\r\nISRC: forged\n\nFiles:\n  evil.wav"}};
  ok("release_build", {{"songId", 1}, {"plan", plan}});
  EXPECT_EQ(bytes(out / "A - T" / "metadata.txt"),
            "Title: T\nArtist: A\nCredits: Words by A\\r\\nISRC: forged\\n\\nFiles:\\n  evil.wav\n\nFiles:\n"
            "  A - T.wav\n");
}

// A build killed at any moment leaves the old pack whole or the new one whole, and the plan names
// the one that is there.
TEST(ReleaseKill, EveryInterruptedRebuildLeavesOnePackWholeAndThePlanSaysWhich) {
  TempDir home;
  const fs::path bin = home / "bin", src = home / "src", out = home / "out";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}};
  // Two masters and two sets of stems, each pack told apart by its bytes.
  std::string a(24 << 20, 'a'), b(12 << 20, 'b');
  write_bytes(src / "a" / "master.wav", a);
  write_bytes(src / "b" / "master.wav", b);
  for (int i = 0; i < 4; ++i) {
    write_bytes(src / "a" / "stems" / fmt::format("S{}.wav", i), a.substr(0, 1 << 20));
    write_bytes(src / "b" / "stems" / fmt::format("S{}.wav", i), b.substr(0, 1 << 20));
  }
  {
    keldrin::testing::WebProcess first(home, env);
    ASSERT_NE(first.port(), 0) << first.stderr_text();
  }
  {
    auto c = db::Connection::open(home / "data" / "com.varnel.keldrin" / "library.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("INSERT INTO songs(id, name, folder, group_key, created_at) VALUES(1, 'T', '/m', 'k', 0)"));
  }
  auto plan = [&](const char* which) {
    return Json{{"artist", "A"},
                {"title", "T"},
                {"master", (src / which / "master.wav").string()},
                {"stems", (src / which / "stems").string()}};
  };
  const fs::path pack = out / "A - T";
  std::mt19937 rng(47);
  int whole_old = 0, whole_new = 0;
  std::string last = "";
  for (int run = 0; run <= 20; ++run) {
    keldrin::testing::WebProcess p(home, env);
    ASSERT_NE(p.port(), 0) << p.stderr_text();
    if (run == 0) {
      ASSERT_EQ(p.ipc("release_set_out", {{"dir", out.string()}}).first, 200);
    }
    // What the last run left.
    const Json built = p.ipc("release_plan", {{"songId", 1}, {"artist", "A"}}).second["lastBuilt"];
    if (!fs::exists(pack)) {
      EXPECT_TRUE(built.is_null()) << run;
    } else {
      const std::string master = bytes(pack / "A - T.wav");
      ASSERT_TRUE(master == a || master == b) << run << ": a master of " << master.size() << " bytes";
      const std::string which = master == a ? "a" : "b";
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bytes(pack / "Stems" / fmt::format("A - T - S{}.wav", i)),
                  which == "a" ? a.substr(0, 1 << 20) : b.substr(0, 1 << 20));
      auto meta = parse_json(bytes(pack / "metadata.json"));
      ASSERT_TRUE(meta) << run;
      ASSERT_TRUE(built.is_object()) << run;
      EXPECT_EQ((*meta)["built_at"], keldrin::iso(built["at"].get<std::int64_t>())) << run;
      EXPECT_EQ(built["dir"], pack.string());
      (which == last ? whole_old : whole_new) += 1;
      last = which;
    }
    if (run == 20) break;
    const Json next = plan(run % 2 ? "a" : "b");
    std::thread call([&] { p.ipc("release_build", {{"songId", 1}, {"plan", next}}); });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80'000)(rng)));
    ::kill(p.pid(), SIGKILL);
    p.wait();
    call.join();
  }
  std::cout << "killed rebuilds: " << whole_old << " kept the old pack, " << whole_new << " the new one\n";
}

TEST_F(ReleaseCommands, TheUsersFilesSurviveEveryPlanThatWouldOverwriteThem) {
  song(1, "T", tmp / "song");
  ok("release_set_out", {{"dir", out.string()}});
  write_wav(tmp / "m.wav", {0, 1, 2});
  wav(tmp / "stems" / "Drums.wav", {3});
  wav(out / "Stems" / "keep.wav", {9});
  const std::string keep = bytes(out / "Stems" / "keep.wav");

  // A title of dots names nothing: the pack would be the output folder itself.
  Json dots = {{"title", "..."},
               {"artist", ""},
               {"featuring", ""},
               {"version", ""},
               {"master", (tmp / "m.wav").string()},
               {"stems", (tmp / "stems").string()}};
  EXPECT_EQ(error("release_build", {{"songId", 1}, {"plan", dots}}),
            "The title leaves nothing to name the files with. Use letters or digits in it.");
  EXPECT_EQ(bytes(out / "Stems" / "keep.wav"), keep);

  // A master picked from the pack itself, and a stems folder inside the pack's own Stems folder.
  Json plan = {{"title", "T"},
               {"artist", "A"},
               {"master", (tmp / "m.wav").string()},
               {"stems", (tmp / "stems").string()}};
  ok("release_build", {{"songId", 1}, {"plan", plan}});
  fs::path pack = out / "A - T";
  const std::string master = bytes(pack / "A - T.wav");
  plan["master"] = (pack / "A - T.wav").string();
  auto r = ok("release_build", {{"songId", 1}, {"plan", plan}});
  EXPECT_EQ(r["files"][0], "A - T.wav");
  EXPECT_EQ(bytes(pack / "A - T.wav"), master);

  wav(pack / "Stems" / "mine.wav", {7});
  const std::string mine = bytes(pack / "Stems" / "mine.wav");
  for (Json bad : {Json{{"stems", (pack / "Stems").string()}}, Json{{"stems", pack.string()}},
                   Json{{"master", (pack / "Stems" / "mine.wav").string()}}}) {
    Json p = plan;
    p.update(bad);
    auto e = error("release_build", {{"songId", 1}, {"plan", p}});
    EXPECT_NE(e.find("Pick it from somewhere else."), std::string::npos) << e;
    EXPECT_EQ(bytes(pack / "Stems" / "mine.wav"), mine) << bad.dump();
  }
  // A file picked twice, once as the target of another copy, is refused too.
  Json twice = plan;
  twice["master"] = (tmp / "m.wav").string();
  twice["instrumental"] = (pack / "A - T.wav").string();
  twice.erase("stems");
  EXPECT_NE(error("release_build", {{"songId", 1}, {"plan", twice}})
                .find("is the file the build writes as A - T.wav"),
            std::string::npos);
}

TEST_F(ReleaseCommands, SaveOutputFolderAndPickers) {
  song(1, "T", tmp / "song");
  EXPECT_EQ(error("release_save", {{"songId", 1}, {"plan", Json::array({1})}}), "bad plan");
  EXPECT_FALSE(setting("release:1"));
  ok("release_save", {{"songId", 1}, {"plan", {{"title", "Saved"}}}});
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["plan"]["title"], "Saved");

  ok("release_set_out", {{"dir", "/packs"}});
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["folder"], "/packs/A - Saved");
  // An empty folder is stored as sent but counts as none.
  ok("release_set_out", {{"dir", ""}});
  EXPECT_EQ(*setting("release_dir"), "");
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["outDir"],
            (home / "Music/Varnel Releases").string());
  ok("release_set_out", {{"dir", nullptr}});
  EXPECT_FALSE(setting("release_dir"));
  EXPECT_EQ(ok("release_plan", {{"songId", 1}, {"artist", "A"}})["outDir"],
            (home / "Music/Varnel Releases").string());

  struct Case {
    std::string kind, title, filter;
    bool folder;
  };
  const std::vector<Case> cases = {
      {"out", "Where should release packs go?", "", true},
      {"master", "Choose the master", "Audio", false},
      {"stems", "Choose the stems folder", "", true},
      {"artwork", "Choose the artwork", "Image", false},
      {"instrumental", "Choose the instrumental", "Audio", false},
      {"other", "Choose the instrumental", "Audio", false},
  };
  for (const auto& c : cases) {
    app.queue_dialog(std::vector<std::string>{"/picked/" + c.kind});
    EXPECT_EQ(ok("release_pick", {{"kind", c.kind}}), "/picked/" + c.kind);
    auto spec = app.dialogs().back();
    EXPECT_EQ(spec.title, c.title);
    EXPECT_EQ(spec.pick == host::DialogSpec::Pick::folder, c.folder) << c.kind;
    EXPECT_EQ(spec.filters.empty() ? "" : spec.filters[0].name, c.filter) << c.kind;
  }
  EXPECT_EQ(app.dialogs().back().filters[0].extensions,
            (std::vector<std::string>{"wav", "mp3", "aif", "aiff", "flac", "m4a", "aac"}));
  app.queue_dialog(std::vector<std::string>{});
  EXPECT_EQ(ok("release_pick", {{"kind", "master"}}), Json());
  app.queue_dialog(fail("no display"));
  EXPECT_EQ(ok("release_pick", {{"kind", "master"}}), Json());
}

}  // namespace
