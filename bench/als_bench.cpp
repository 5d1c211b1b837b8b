// Reading a large Live set: the parser against the bare cost of inflating the same file.
//
// The set is generated once (streamed through gzip, so generating it costs no memory) with many
// tracks, plug-ins with parameter lists and state blobs, arrangement clips full of notes and
// automation envelopes. BM_Inflate decompresses it with zlib alone; BM_Parse runs als::parse and
// reports its time as a multiple of BM_Inflate's on the same set ("x_inflate") and the process's
// peak resident memory before the first parse and after each run: parsing a four times larger set
// must not raise it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "library/als.h"

namespace {
namespace fs = std::filesystem;

// Tracks per generated set: about 55 MB and 220 MB of XML.
constexpr int kSmall = 280, kLarge = 1120;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

class Writer {
 public:
  explicit Writer(const fs::path& path) : gz_(gzopen(path.c_str(), "wb6")) {}
  ~Writer() {
    flush();
    gzclose(gz_);
  }
  std::string& buf() { return buf_; }
  void maybe_flush() {
    if (buf_.size() > (1 << 20)) flush();
  }
  std::uint64_t written() const { return written_ + buf_.size(); }

 private:
  void flush() {
    gzwrite(gz_, buf_.data(), static_cast<unsigned>(buf_.size()));
    written_ += buf_.size();
    buf_.clear();
  }
  gzFile gz_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

void track(std::string& o, int t, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> note(36, 96);
  const char* kind = t % 7 == 0 ? "AudioTrack" : t % 11 == 0 ? "GroupTrack" : "MidiTrack";
  o += fmt::format("\t\t\t<{} Id=\"{}\">\n\t\t\t\t<LomId Value=\"0\" />\n", kind, t);
  o += fmt::format(
      "\t\t\t\t<Name>\n\t\t\t\t\t<EffectiveName Value=\"Track {}\" />\n\t\t\t\t\t<UserName Value=\"\" />\n"
      "\t\t\t\t</Name>\n\t\t\t\t<Color Value=\"{}\" />\n",
      t, t % 70);
  o += "\t\t\t\t<DeviceChain>\n\t\t\t\t\t<Mixer>\n";
  for (const char* p : {"Volume", "Pan", "Speaker", "CrossFadeState"}) {
    o += fmt::format(
        "\t\t\t\t\t\t<{0}>\n\t\t\t\t\t\t\t<LomId Value=\"0\" />\n\t\t\t\t\t\t\t<Manual Value=\"{1:.6f}\" />\n"
        "\t\t\t\t\t\t\t<AutomationTarget Id=\"{2}\">\n\t\t\t\t\t\t\t\t<LockEnvelope Value=\"0\" />\n"
        "\t\t\t\t\t\t\t</AutomationTarget>\n\t\t\t\t\t\t</{0}>\n",
        p, unit(rng), t * 100 + 7);
  }
  o += "\t\t\t\t\t</Mixer>\n\t\t\t\t\t<MainSequencer>\n\t\t\t\t\t\t<ClipTimeable>\n"
       "\t\t\t\t\t\t\t<ArrangerAutomation>\n\t\t\t\t\t\t\t\t<Events>\n";
  for (int c = 0; c < 12; ++c) {
    double start = c * 32.0;
    o += fmt::format(
        "\t\t\t\t\t\t\t\t\t<MidiClip Id=\"{}\" Time=\"{}\">\n\t\t\t\t\t\t\t\t\t\t<LomId Value=\"0\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<CurrentStart Value=\"{}\" />\n\t\t\t\t\t\t\t\t\t\t<CurrentEnd Value=\"{}\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<Name Value=\"Clip {}\" />\n\t\t\t\t\t\t\t\t\t\t<Notes>\n"
        "\t\t\t\t\t\t\t\t\t\t\t<KeyTracks>\n",
        c, start, start, start + 32.0, c);
    for (int k = 0; k < 4; ++k) {
      o +=
          fmt::format("\t\t\t\t\t\t\t\t\t\t\t\t<KeyTrack Id=\"{}\">\n\t\t\t\t\t\t\t\t\t\t\t\t\t<Notes>\n", k);
      for (int n = 0; n < 16; ++n)
        o += fmt::format(
            "\t\t\t\t\t\t\t\t\t\t\t\t\t\t<MidiNoteEvent Time=\"{:.4f}\" Duration=\"0.25\" Velocity=\"{}\" "
            "OffVelocity=\"64\" NoteId=\"{}\" />\n",
            n * 2.0 + unit(rng) * 0.1, 60 + note(rng) % 60, n + 1);
      o += fmt::format(
          "\t\t\t\t\t\t\t\t\t\t\t\t\t</Notes>\n\t\t\t\t\t\t\t\t\t\t\t\t\t<MidiKey Value=\"{}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t\t</KeyTrack>\n",
          note(rng));
    }
    o += "\t\t\t\t\t\t\t\t\t\t\t</KeyTracks>\n\t\t\t\t\t\t\t\t\t\t</Notes>\n\t\t\t\t\t\t\t\t\t</MidiClip>\n";
  }
  o += "\t\t\t\t\t\t\t\t</Events>\n\t\t\t\t\t\t\t</ArrangerAutomation>\n\t\t\t\t\t\t</ClipTimeable>\n"
       "\t\t\t\t\t</MainSequencer>\n\t\t\t\t\t<DeviceChain>\n\t\t\t\t\t\t<Devices>\n";
  for (int d = 0; d < 3; ++d) {
    o += fmt::format(
        "\t\t\t\t\t\t\t<PluginDevice Id=\"{}\">\n\t\t\t\t\t\t\t\t<PluginDesc>\n"
        "\t\t\t\t\t\t\t\t\t<Vst3PluginInfo Id=\"0\">\n\t\t\t\t\t\t\t\t\t\t<Name Value=\"Plugin {}\" />\n"
        "\t\t\t\t\t\t\t\t\t\t<Preset>\n\t\t\t\t\t\t\t\t\t\t\t<Vst3Preset Id=\"0\">\n"
        "\t\t\t\t\t\t\t\t\t\t\t\t<Name Value=\"\" />\n\t\t\t\t\t\t\t\t\t\t\t\t<Buffer>\n",
        d, (t * 3 + d) % 40);
    for (int line = 0; line < 24; ++line) {
      o += "\t\t\t\t\t\t\t\t\t\t\t\t\t";
      for (int b = 0; b < 40; ++b) o += fmt::format("{:02X}", static_cast<unsigned>(rng() & 0xFF));
      o += '\n';
    }
    o += "\t\t\t\t\t\t\t\t\t\t\t\t</Buffer>\n\t\t\t\t\t\t\t\t\t\t\t</Vst3Preset>\n\t\t\t\t\t\t\t\t\t\t</"
         "Preset>\n"
         "\t\t\t\t\t\t\t\t\t</Vst3PluginInfo>\n\t\t\t\t\t\t\t\t</"
         "PluginDesc>\n\t\t\t\t\t\t\t\t<ParameterList>\n";
    for (int p = 0; p < 40; ++p)
      o += fmt::format(
          "\t\t\t\t\t\t\t\t\t<PluginFloatParameter Id=\"{0}\">\n"
          "\t\t\t\t\t\t\t\t\t\t<ParameterName Value=\"Param {0}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t<ParameterId Value=\"{0}\" />\n\t\t\t\t\t\t\t\t\t\t<ParameterValue>\n"
          "\t\t\t\t\t\t\t\t\t\t\t<LomId Value=\"0\" />\n\t\t\t\t\t\t\t\t\t\t\t<Manual Value=\"{1:.6f}\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t<AutomationTarget Id=\"{2}\">\n"
          "\t\t\t\t\t\t\t\t\t\t\t\t<LockEnvelope Value=\"0\" />\n"
          "\t\t\t\t\t\t\t\t\t\t\t</AutomationTarget>\n\t\t\t\t\t\t\t\t\t\t</ParameterValue>\n"
          "\t\t\t\t\t\t\t\t\t</PluginFloatParameter>\n",
          p, unit(rng), 10000 + t * 200 + p);
    o += "\t\t\t\t\t\t\t\t</ParameterList>\n\t\t\t\t\t\t\t</PluginDevice>\n";
  }
  o += "\t\t\t\t\t\t</Devices>\n\t\t\t\t\t</DeviceChain>\n\t\t\t\t</DeviceChain>\n"
       "\t\t\t\t<AutomationEnvelopes>\n\t\t\t\t\t<Envelopes>\n";
  for (int e = 0; e < 6; ++e) {
    o += fmt::format(
        "\t\t\t\t\t\t<AutomationEnvelope Id=\"{}\">\n\t\t\t\t\t\t\t<EnvelopeTarget>\n"
        "\t\t\t\t\t\t\t\t<PointeeId Value=\"{}\" />\n\t\t\t\t\t\t\t</EnvelopeTarget>\n"
        "\t\t\t\t\t\t\t<Automation>\n\t\t\t\t\t\t\t\t<Events>\n",
        e, 10000 + t * 200 + e);
    for (int p = 0; p < 120; ++p)
      o += fmt::format("\t\t\t\t\t\t\t\t\t<FloatEvent Id=\"{}\" Time=\"{:.4f}\" Value=\"{:.6f}\" />\n", p,
                       p * 3.2, unit(rng));
    o += "\t\t\t\t\t\t\t\t</Events>\n\t\t\t\t\t\t\t</Automation>\n\t\t\t\t\t\t</AutomationEnvelope>\n";
  }
  o += fmt::format("\t\t\t\t\t</Envelopes>\n\t\t\t\t</AutomationEnvelopes>\n\t\t\t</{}>\n", kind);
}

struct BigSet {
  fs::path path;
  std::uint64_t xml_bytes = 0;
  std::uint64_t file_bytes = 0;

  explicit BigSet(int tracks) {
    path = fs::temp_directory_path() / fmt::format("keldrin-bench-{}-{}.als", ::getpid(), tracks);
    std::mt19937 rng(42);
    {
      Writer w(path);
      auto& o = w.buf();
      o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Ableton MajorVersion=\"5\" MinorVersion=\"12.0_12049\" Creator=\"Ableton Live 12.1.5\">\n"
           "\t<LiveSet>\n\t\t<Tracks>\n";
      for (int t = 0; t < tracks; ++t) {
        track(o, t, rng);
        w.maybe_flush();
      }
      o += "\t\t</Tracks>\n\t\t<MainTrack>\n\t\t\t<DeviceChain>\n\t\t\t\t<Mixer>\n"
           "\t\t\t\t\t<Tempo>\n\t\t\t\t\t\t<LomId Value=\"0\" />\n\t\t\t\t\t\t<Manual Value=\"126\" />\n"
           "\t\t\t\t\t</Tempo>\n\t\t\t\t</Mixer>\n\t\t\t</DeviceChain>\n\t\t</MainTrack>\n"
           "\t\t<Locators>\n\t\t\t<Locators>\n";
      for (int l = 0; l < 20; ++l)
        o += fmt::format(
            "\t\t\t\t<Locator Id=\"{0}\">\n\t\t\t\t\t<Time Value=\"{1}\" />\n"
            "\t\t\t\t\t<Name Value=\"Marker {0}\" />\n\t\t\t\t</Locator>\n",
            l, (20 - l) * 16);
      o += "\t\t\t</Locators>\n\t\t</Locators>\n\t\t<ScaleInformation>\n\t\t\t<Root Value=\"9\" />\n"
           "\t\t\t<Name Value=\"1\" />\n\t\t</ScaleInformation>\n\t\t<InKey Value=\"true\" />\n"
           "\t</LiveSet>\n</Ableton>\n";
      xml_bytes = w.written();
    }
    file_bytes = fs::file_size(path);
  }
  ~BigSet() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

const BigSet& big_set(int tracks) {
  static std::map<int, std::unique_ptr<BigSet>> sets;
  auto& set = sets[tracks];
  if (!set) set = std::make_unique<BigSet>(tracks);
  return *set;
}

std::map<int, double> g_inflate_seconds;  // per set size

// The floor: zlib alone, same 64 KiB buffers, output thrown away.
std::uint64_t inflate_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    benchmark::DoNotOptimize(out.data());
  }
  std::uint64_t total = z.total_out;
  inflateEnd(&z);
  ::close(fd);
  return total;
}

void BM_Inflate(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  const auto& set = big_set(tracks);
  double seconds = 0.0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(inflate_file(set.path));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  g_inflate_seconds[tracks] = seconds / static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(set.xml_bytes * n));
  state.counters["xml_MB"] = static_cast<double>(set.xml_bytes) / 1e6;
  state.counters["gz_MB"] = static_cast<double>(set.file_bytes) / 1e6;
}
BENCHMARK(BM_Inflate)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Parse(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  const auto& set = big_set(tracks);
  static const double rss_before = peak_rss_mb();  // first call: the set is generated, nothing parsed
  double seconds = 0.0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto info = keldrin::als::parse(set.path);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    if (!info || static_cast<int>(info->audio_tracks + info->midi_tracks + info->group_tracks) != tracks) {
      state.SkipWithError(info ? "wrong track count" : info.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(set.xml_bytes * n));
  if (g_inflate_seconds[tracks] > 0)
    state.counters["x_inflate"] = seconds / static_cast<double>(n) / g_inflate_seconds[tracks];
  state.counters["peak_rss_MB_before"] = rss_before;
  state.counters["peak_rss_MB_after"] = peak_rss_mb();
}
BENCHMARK(BM_Parse)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
