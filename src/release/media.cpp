/*
 * Pulls sample rate, bit depth and pixel size out of container headers at fixed byte offsets. Each
 * public reader opens the file, loads a head block and picks a parser by the magic bytes. AIFF,
 * FLAC, PNG and WebP are parsed from that block alone, while WAV and JPEG take the stream and seek
 * from one chunk or marker to the next. The integer helpers check no bounds, so a parser must test
 * the length before it reads a field. A header that is cut short or doesn't match ends as nullopt.
 */
#include "release/media.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace keldrin::release {

namespace {

// Headers of interest sit in the first 64 KiB; a WAV may put large chunks before "fmt ", so its
// chunk walk seeks instead of reading.
constexpr std::size_t kHead = 65536;

// Returns fewer than n bytes when the file ends first, so callers test the size they got. A short
// read also leaves the stream's eof and fail bits set.
std::string read_head(std::ifstream& in, std::size_t n) {
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

// Little-endian: 44 AC 00 00 gives 0xAC44, 44100. The caller makes sure that at + bytes lies
// within s, and bytes is at most 4.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Big-endian, with the same preconditions as le: 0B B8 gives 3000.
std::uint32_t be(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<AudioHeader> wav(std::ifstream& in) {
  // Chunks follow the 12-byte RIFF header; each is padded to an even size.
  std::uint64_t pos = 12;
  // pos grows by at least 8 each round; the cap bounds the walk through a file made of countless
  // tiny chunks.
  for (int guard = 0; guard < 1024; ++guard) {
    // Loading the head of a short file has already hit the end, and seekg fails while the fail bit
    // is set.
    in.clear();
    in.seekg(static_cast<std::streamoff>(pos));
    std::string h = read_head(in, 8);
    if (h.size() < 8) return std::nullopt;
    std::uint32_t size = le(h, 4, 4);
    if (h.compare(0, 4, "fmt ") == 0) {
      if (size < 16) return std::nullopt;
      // The extensible layout ends at 40 bytes, and a huge declared size must not become a huge
      // buffer.
      std::string f = read_head(in, std::min<std::uint32_t>(size, 40));
      if (f.size() < 16) return std::nullopt;
      AudioHeader a;
      a.sample_rate = le(f, 4, 4);
      if (a.sample_rate == 0) return std::nullopt;
      std::uint32_t code = le(f, 0, 2);
      std::uint32_t bits = le(f, 14, 2);
      if (code == 1) {
        a.bits = bits;
      } else if (code == 0xFFFE && f.size() >= 20 && le(f, 16, 2) >= 22) {
        // The valid bits win over the container width, so 24-bit samples in 32-bit slots report
        // 24; zero falls back to the width.
        std::uint32_t valid = le(f, 18, 2);
        a.bits = valid != 0 ? valid : bits;
      }
      return a;
    }
    // A chunk of 5 bytes moves pos by 8 + 5 + 1 = 14. The sum is 64-bit, so a size near 4 GiB
    // cannot wrap it.
    pos += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return std::nullopt;
}

// The 80-bit extended float of an AIFF sample rate.
double extended(std::string_view s, std::size_t at) {
  // For 44100 the exponent field is 0x400E (16398) and the mantissa starts with AC44: 0xAC44 << 48
  // scaled by 2^(16398 - 16383 - 63) = 2^-48 gives 44100.
  int exp = static_cast<int>(be(s, at, 2) & 0x7FFF);
  std::uint64_t mant = (static_cast<std::uint64_t>(be(s, at + 2, 4)) << 32) | be(s, at + 6, 4);
  if (exp == 0 && mant == 0) return 0;
  double v = std::ldexp(static_cast<double>(mant), exp - 16383 - 63);
  return (be(s, at, 1) & 0x80) ? -v : v;
}

// Sees only the loaded head, so a COMM chunk beyond it counts as not found.
std::optional<AudioHeader> aiff(std::string_view h) {
  bool aifc = h.compare(8, 4, "AIFC") == 0;
  std::size_t pos = 12;
  while (pos + 8 <= h.size()) {
    std::uint32_t size = be(h, pos + 4, 4);
    if (h.compare(pos, 4, "COMM") == 0) {
      if (size < 18 || pos + 8 + 18 > h.size()) return std::nullopt;
      std::string_view c = h.substr(pos + 8);
      double rate = extended(c, 8);
      // Refuses zero, negative and infinite rates, and keeps the cast below within 32 bits.
      if (!(rate >= 1) || rate > 4294967295.0) return std::nullopt;
      AudioHeader a;
      a.sample_rate = static_cast<std::uint32_t>(std::lround(rate));
      bool integer = true;
      if (aifc) {
        // AIFF-C puts its compression type after the 18 fixed bytes. Without it the samples can't
        // be known to be integers, so only the rate is returned.
        if (size < 22 || c.size() < 22) return a;
        std::string_view comp = c.substr(18, 4);
        static constexpr std::array<std::string_view, 5> kInteger = {"NONE", "twos", "sowt", "in24", "in32"};
        integer = false;
        for (auto k : kInteger) integer = integer || comp == k;
      }
      if (integer) a.bits = be(c, 6, 2);
      return a;
    }
    pos += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

std::optional<AudioHeader> flac(std::string_view h) {
  std::size_t at = 0;
  // An ID3v2 tag may come first.
  if (h.size() >= 10 && h.compare(0, 3, "ID3") == 0) {
    // The tag size is four bytes of 7 bits each: 00 00 02 01 is 2 * 128 + 1 = 257, so the stream
    // starts at 267.
    std::uint32_t n = 0;
    for (int i = 6; i < 10; ++i)
      n = (n << 7) | (static_cast<unsigned char>(h[static_cast<std::size_t>(i)]) & 0x7F);
    at = 10 + n;
  }
  if (h.size() < at + 4 + 4 + 18 || h.compare(at, 4, "fLaC") != 0) return std::nullopt;
  if ((static_cast<unsigned char>(h[at + 4]) & 0x7F) != 0) return std::nullopt;  // STREAMINFO comes first
  std::string_view si = h.substr(at + 8);
  std::uint32_t rate = be(si, 10, 3) >> 4;
  if (rate == 0) return std::nullopt;
  AudioHeader a;
  a.sample_rate = rate;
  // The depth is stored less one in 5 bits across two bytes: 42 F0 shifted by 4 is 0x42F, its low
  // five bits are 15, so 16-bit.
  a.bits = ((be(si, 12, 2) >> 4) & 0x1F) + 1;
  return a;
}

}  // namespace

std::optional<AudioHeader> audio_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string h = read_head(in, kHead);
  if (h.size() >= 12 && h.compare(0, 4, "RIFF") == 0 && h.compare(8, 4, "WAVE") == 0) return wav(in);
  if (h.size() >= 12 && h.compare(0, 4, "FORM") == 0 &&
      (h.compare(8, 4, "AIFF") == 0 || h.compare(8, 4, "AIFC") == 0))
    return aiff(h);
  return flac(h);
}

namespace {

std::optional<ImageSize> png(std::string_view h) {
  if (h.size() < 24 || h.compare(12, 4, "IHDR") != 0) return std::nullopt;
  return ImageSize{be(h, 16, 4), be(h, 20, 4)};
}

std::optional<ImageSize> jpeg(std::ifstream& in) {
  // Walks the markers from the start of the image to the first start-of-frame.
  std::uint64_t pos = 2;
  for (int guard = 0; guard < 4096; ++guard) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(pos));
    std::string m = read_head(in, 2);
    if (m.size() < 2 || static_cast<unsigned char>(m[0]) != 0xFF) return std::nullopt;
    auto code = static_cast<unsigned char>(m[1]);
    if (code == 0xFF) {  // fill byte
      pos += 1;
      continue;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return std::nullopt;  // end or scan before any frame
    std::string seg = read_head(in, 7);
    if (seg.size() < 2) return std::nullopt;
    std::uint32_t len = be(seg, 0, 2);
    // C4, C8 and CC lie in the frame range but are not frame headers.
    bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (sof) {
      if (seg.size() < 7) return std::nullopt;
      // Height comes before width, after the length and one precision byte.
      return ImageSize{be(seg, 5, 2), be(seg, 3, 2)};
    }
    if (len < 2) return std::nullopt;
    // len counts its own two bytes but not the marker's two.
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<ImageSize> webp(std::string_view h) {
  if (h.size() < 30) return std::nullopt;
  std::string_view kind = h.substr(12, 4);
  std::string_view d = h.substr(20);
  // Both sizes are stored less one: 2999 means 3000.
  if (kind == "VP8X") return ImageSize{le(d, 4, 3) + 1, le(d, 7, 3) + 1};
  if (kind == "VP8L") {
    if (static_cast<unsigned char>(d[0]) != 0x2F) return std::nullopt;
    std::uint32_t bits = le(d, 1, 4);
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (kind == "VP8 ") {
    if (static_cast<unsigned char>(d[3]) != 0x9D || static_cast<unsigned char>(d[4]) != 0x01 ||
        static_cast<unsigned char>(d[5]) != 0x2A)
      return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the size.
    return ImageSize{le(d, 6, 2) & 0x3FFF, le(d, 8, 2) & 0x3FFF};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // WebP needs the most of this block, 30 bytes; the JPEG walk seeks for itself.
  std::string h = read_head(in, 64);
  std::optional<ImageSize> s;
  if (h.size() >= 8 && h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    s = png(h);
  } else if (h.size() >= 3 && static_cast<unsigned char>(h[0]) == 0xFF &&
             static_cast<unsigned char>(h[1]) == 0xD8) {
    s = jpeg(in);
  } else if (h.size() >= 12 && h.compare(0, 4, "RIFF") == 0 && h.compare(8, 4, "WEBP") == 0) {
    s = webp(h);
  }
  if (s && (s->width == 0 || s->height == 0)) return std::nullopt;
  return s;
}

}  // namespace keldrin::release
