// A corpus of sets whose summaries (or error texts) are kept in tests/data/set-summaries.txt: the
// hand-written sets of the fuzz seeds and a few hundred generated ones, compressed in every way a
// gzip writer may (levels, strategies, flushes that cut the stream into many blocks, optional
// header fields, extra members), with tags that straddle the read buffers at many offsets, plus
// broken files. Any change to the decoder or the reader's scanning must leave every line as it is.
//
// The file was written by this test with KELDRIN_WRITE_SET_SUMMARIES=1; write it again only when
// a summary rule itself changes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "als_fixture.h"
#include "library/als.h"
#include "test_util.h"

using namespace keldrin;

namespace {

// Mostly names the reader gives a meaning to, put at random depths so that they also turn up where
// they must not count. The literal with \xc3\x9c is split because the b of "bung" would otherwise
// be read as another hex digit of the escape.
const char* kNames[] = {"Ableton",  "LiveSet",        "Tracks",         "AudioTrack",  "MidiTrack",
                        "ReturnTrack", "GroupTrack",   "Name",           "Tempo",       "Manual",
                        "ArrangerAutomation", "CurrentEnd", "AuPluginInfo", "Vst3PluginInfo", "VstPluginInfo",
                        "PlugName", "Locators",       "Locator",        "Time",        "ScaleInformation",
                        "Root",     "InKey",          "Events",         "MidiClip",    "LomId",
                        "Devices",  "a:Tempo",        "\xc3\x9c" "bung",   "x-y.z",       "Value"};

// Values at the edges of the number readers and of reference replacement: 2147483648 is one above
// the largest 32-bit integer, 1e400 is beyond a double and &bogus; has no replacement.
const char* kValues[] = {"0",     "120",   "126.5", "-1",   "1e3",      "+1.5e2", "inf",     "NaN",
                         "-0",    "1.0",   " 2",    "",     "true",     "false",  "Glass",   "Ember EQ",
                         "A &amp; B", "&lt;x&gt;", "&#x263A;", "&#65;&#66;", "&bogus;", "a > b", "2147483648",
                         "9",     "1",     "20",    "1e400", "-1e-400", "0x10",   "Drop",    "Vox 'lead'"};

// Deterministic across platforms: only the engine's raw output is used.
class Gen {
 public:
  explicit Gen(unsigned seed) : r_(seed) {}
  // n must not be zero. The remainder is used because the distributions of the standard library
  // may give other numbers on another implementation. Each call takes one draw, so adding,
  // removing or reordering calls changes all that follows for a seed, and with it the recorded
  // summaries.
  unsigned pick(unsigned n) { return static_cast<unsigned>(r_() % n); }
  bool chance(unsigned percent) { return pick(100) < percent; }

  std::string space() {
    static const char* kSpaces[] = {" ", " ", " ", "\t", "\n", "  ", "\r\n "};
    return kSpaces[pick(7)];
  }

  std::string attrs() {
    std::string a;
    const unsigned n = pick(4);
    for (unsigned i = 0; i < n; ++i) {
      // In 70 of 100 cases "Value", then 15 "Creator", and 7.5 each for "Id" and "Time", as each
      // later chance applies to the rest alone.
      const char* key = chance(70) ? "Value" : chance(50) ? "Creator" : chance(50) ? "Id" : "Time";
      const char* v = kValues[pick(std::size(kValues))];
      // A value that holds a single quote is put in double quotes, or it would end early.
      const char q = std::string_view(v).find('\'') != std::string_view::npos || chance(80) ? '"' : '\'';
      a += space();
      a += key;
      if (chance(10)) a += space();
      a += '=';
      a += q;
      a += v;
      a += q;
    }
    if (chance(3)) a += " junk =bad";
    if (chance(20)) a += space();
    return a;
  }

  std::string filler() {
    // Draws 5 to 11 land in the default, so seven of twelve fillers are a line break with up to 11
    // tabs. The comment, the CDATA section and the instruction hold '>' or tags that the reader
    // must not take for markup.
    switch (pick(12)) {
      case 0: return "<!-- a comment with > and <tags/> -->";
      case 1: return "<![CDATA[ <Tracks><AudioTrack/></Tracks> ]]>";
      case 2: return "<?pi some > data?>";
      case 3: return "text &amp; more text";
      case 4: {
        const unsigned n = pick(3000);
        return std::string(n, pick(2) ? ' ' : '\t');
      }
      default: return "\n" + std::string(pick(12), '\t');
    }
  }

  void element(std::string& x, unsigned depth) {
    const std::string name = kNames[pick(std::size(kNames))];
    if (chance(20)) x += filler();
    // Elements deeper than 9 are written without children, which bounds the recursion.
    if (depth > 9 || chance(45)) {
      x += '<' + name + attrs() + "/>";
      return;
    }
    x += '<' + name + attrs() + '>';
    // document() starts at depth 2, so its direct elements get up to 11 children and all deeper
    // ones up to 4. This keeps the size of a document in check.
    const unsigned children = pick(depth < 3 ? 12 : 5);
    for (unsigned c = 0; c < children; ++c) element(x, depth + 1);
    x += "</" + name + (chance(10) ? space() : "") + '>';
  }

  // A whole document; some are made large so that tags cross the 64 KiB read buffer many times.
  std::string document() {
    std::string x;
    if (chance(60)) x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (chance(5)) x += "<!DOCTYPE Ableton [<!ENTITY e \"x\"><!ELEMENT a ANY>]>";
    x += "<Ableton Creator=\"Ableton Live 12.1\"><LiveSet>";
    const bool large = chance(12);
    // A large document has 60 to 259 parts, the others 1 to 30.
    const unsigned parts = large ? 60 + pick(200) : 1 + pick(30);
    for (unsigned i = 0; i < parts; ++i) {
      // A single tag with 60,000 to 139,999 bytes of value, so many of these do not fit into one
      // read buffer.
      if (chance(large ? 2 : 1)) x += "<Tags Value=\"" + std::string(60'000 + pick(80'000), 'v') + "\"/>";
      element(x, 2);
    }
    x += "</LiveSet></Ableton>\n";
    return x;
  }

 private:
  std::mt19937 r_;
};

// The packings table fills these fields by position, so their order matters.
struct Packing {
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  std::size_t flush_every = 0;  // bytes between flushes, 0 for one deflate call
  int flush = Z_NO_FLUSH;
  bool header_fields = false;   // name, comment, extra field and header CRC
};

// Feeds the data to deflate in pieces of flush_every bytes, with a flush after each. The piece
// that reaches the end uses Z_FINISH instead: 2500 bytes with flush_every 1000 go in as 1000, 1000
// and 500, and just the last one finishes the stream. Empty data takes one round.
std::string compress(std::string_view data, const Packing& p) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, p.level, Z_DEFLATED, 16 + MAX_WBITS, 8, p.strategy) != Z_OK) throw std::runtime_error("init");
  gz_header h{};
  // The length 4 is given because the literal holds a zero byte. The field is an id of two bytes,
  // a length of 4 in two bytes, low byte first, and then the data "abcd". zlib keeps pointers to h
  // and these buffers, so they must live until the header has been written.
  std::string extra = std::string("KD\x04\x00", 4) + "abcd";
  char name[] = "Song.als", comment[] = "written by a test";
  if (p.header_fields) {
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.extra = reinterpret_cast<Bytef*>(extra.data());
    h.extra_len = static_cast<uInt>(extra.size());
    h.hcrc = 1;
    deflateSetHeader(&z, &h);
  }
  std::string out;
  std::size_t pos = 0;
  char buf[16384];
  for (;;) {
    const std::size_t take =
        p.flush_every ? std::min(p.flush_every, data.size() - pos) : data.size() - pos;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    z.avail_in = static_cast<uInt>(take);
    pos += take;
    const int mode = pos == data.size() ? Z_FINISH : p.flush;
    int rc;
    // A full output buffer means deflate may hold more, so the same piece is drained until room is
    // left. When finishing, the loop runs on to Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, mode);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    if (mode == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  bool exact = true;  // false: only that the read fails (decoders word broken data their own way)
};

// The names are the keys of the recorded file, so each must be unique and free of tabs, and a
// renamed case loses its recorded line.
std::vector<Case> corpus() {
  std::vector<Case> cases;
  const std::filesystem::path seeds = std::filesystem::path(KELDRIN_SOURCE_DIR) / "fuzz" / "seeds" / "als";
  for (const char* f : {"edges.xml", "live8.xml", "live11.xml", "live12.xml"}) {
    std::ifstream in(seeds / f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    cases.push_back({f, gzip(s.str())});
  }
  {
    std::ifstream in(seeds / "live11.als", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    cases.push_back({"live11.als", s.str()});
  }

  // Picked by the seed's remainder by 12, which gives each packing 20 of the 240 documents. The
  // position is part of the case name, so new entries change names as well as contents.
  const Packing packings[] = {
      {},
      {0},
      {1},
      {9},
      {6, Z_FILTERED},
      {6, Z_HUFFMAN_ONLY},
      {6, Z_RLE},
      {6, Z_FIXED},
      {6, Z_DEFAULT_STRATEGY, 1000, Z_SYNC_FLUSH},
      {1, Z_DEFAULT_STRATEGY, 777, Z_FULL_FLUSH},
      {9, Z_DEFAULT_STRATEGY, 65536, Z_BLOCK},
      {6, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, true},
  };
  for (unsigned seed = 1; seed <= 240; ++seed) {
    Gen g(seed);
    std::string xml = g.document();
    // Some documents are broken on purpose: cut short, a wrong end tag, a bad name.
    switch (seed % 16) {
      case 3: xml.resize(g.pick(static_cast<unsigned>(xml.size()))); break;
      case 7: {
        // The search starts at a random place and may find no end tag after it; the document then
        // stays whole.
        auto at = xml.find("</", g.pick(static_cast<unsigned>(xml.size())));
        if (at != std::string::npos) xml.insert(at, "</Wrong>");
        break;
      }
      case 11: {
        auto at = xml.find('<', g.pick(static_cast<unsigned>(xml.size())));
        if (at != std::string::npos) xml.insert(at + 1, " ");
        break;
      }
      default: break;
    }
    const Packing& p = packings[seed % std::size(packings)];
    std::string gz = compress(xml, p);
    std::string name = fmt::format("generated {} packing {}", seed, seed % std::size(packings));
    // This cycle works on the compressed bytes. Both it and the cycle of 16 above are multiples of
    // 4, which decides what can meet: 3, 7, 11 and 19 leave 3 when divided by 4, while 5, 9, 13
    // and 17 leave 1. Seed 19, for example, is cut short as XML and corrupted as gzip, but a wrong
    // checksum does not fall on a broken document.
    switch (seed % 20) {
      case 5:  // a second member after the first is not read
        cases.push_back({name + " two members", gz + compress("<Ableton Creator=\"other\"/>", {})});
        break;
      case 9: {
        std::string bad = gz;
        // The last eight bytes are the CRC-32 and then the length, four bytes each. The fifth from
        // the end is the last CRC byte, and the third from the end belongs to the length.
        bad[bad.size() - 5] ^= 0x10;  // the CRC
        cases.push_back({name + " wrong checksum", bad});
        break;
      }
      case 13: {
        std::string bad = gz;
        bad[bad.size() - 3] ^= 0x01;  // the length
        cases.push_back({name + " wrong length", bad});
        break;
      }
      case 17:
        // Takes off at least one byte and leaves at least one.
        cases.push_back({name + " truncated", gz.substr(0, gz.size() - 1 - g.pick(static_cast<unsigned>(gz.size() - 1)))});
        break;
      case 19: {
        std::string bad = gz;
        for (int i = 0; i < 4; ++i) {
          // Offsets run from 12 to nine before the end, past the fixed header of 10 bytes and
          // short of the trailer of 8. The mask of 1 to 255 is not zero, so each step changes its
          // byte.
          const unsigned at = 12 + g.pick(static_cast<unsigned>(bad.size() - 20));
          bad[at] = static_cast<char>(bad[at] ^ static_cast<char>(1 + g.pick(255)));
        }
        cases.push_back({name + " corrupted", bad, false});
        break;
      }
      default:
        cases.push_back({name, gz});
    }
  }
  // The header itself.
  std::string good = gzip("<Ableton Creator=\"x\"/>");
  // Works on a copy, so each header case differs from the good file in one byte.
  auto with = [&](std::size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  cases.push_back({"header: second magic byte", with(1, '\x8c')});
  cases.push_back({"header: method", with(2, '\x07')});
  cases.push_back({"header: reserved flag", with(3, '\x20')});
  // Ten bytes are a whole gzip header without optional fields; the next case stops inside it.
  cases.push_back({"header: only", good.substr(0, 10)});
  cases.push_back({"header: cut", good.substr(0, 5)});
  cases.push_back({"trailing bytes", good + "trailing"});
  cases.push_back({"zero bytes after", good + std::string(100, '\0')});
  return cases;
}

// Gives the text that is recorded for a file. An inexact case turns whatever error there is into
// "fails", but a read that succeeds still gives its summary and so does not pass as "fails".
std::string outcome(const std::filesystem::path& path, bool exact) {
  auto info = als::parse(path);
  if (info) return als::to_json(*info);
  return exact ? "error: " + info.error() : "fails";
}

TEST(AlsCorpus, SummariesStayAsRecorded) {
  TempDir dir;
  const auto file = std::filesystem::path(KELDRIN_SOURCE_DIR) / "tests" / "data" / "set-summaries.txt";
  const bool write = std::getenv("KELDRIN_WRITE_SET_SUMMARIES") != nullptr;
  std::map<std::string, std::string> want;
  if (!write) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    for (std::string line; std::getline(in, line);) {
      // The first tab ends the name; the rest of the line is the outcome.
      auto tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      want[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  std::string written;
  std::size_t n = 0;
  for (const auto& c : corpus()) {
    std::string got = outcome(write_bytes(dir / "set.als", c.bytes), c.exact);
    if (!c.exact) {
      // Checked in write mode too, so a corrupted file that suddenly reads well is noticed before
      // it is recorded.
      EXPECT_EQ(got, "fails") << c.name;
    }
    written += c.name + '\t' + got + '\n';
    ++n;
    if (!write) {
      EXPECT_EQ(got, want[c.name]) << c.name;
    }
  }
  if (write) {
    std::ofstream(file, std::ios::binary) << written;
  } else {
    // Finds recorded lines that no case produced. The other direction fails in the loop, where
    // looking up an unknown name adds an empty entry to the map.
    EXPECT_EQ(n, want.size());
  }
}

}  // namespace
