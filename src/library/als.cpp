#include "library/als.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KELDRIN_AVX2 1
#endif

#include "core/error.h"
#include "core/json.h"

namespace keldrin::als {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Limits that keep a hostile file (a gzip bomb of nested or endless tags) from taking unbounded
// memory; real sets stay far below them.
constexpr std::size_t kMaxDepth = 1024;
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxTag = 16 * 1024 * 1024;
// What one set's summary may hold. A producer's set has a few hundred locators and plug-ins with
// short names; a file crafted to expand into a summary of gigabytes must not take the memory or
// a database row of that size.
constexpr std::size_t kMaxLocators = 2000;
constexpr std::size_t kMaxPlugins = 2000;
constexpr std::size_t kMaxText = 512;  // bytes of one name, cut at a character boundary

// The file's bytes through a gzip decoder. Only gzip framing is accepted: a plain XML file is not
// a set. ISA-L's inflate does the work (about three times zlib's speed on sets); the header checks
// it leaves out and the texts of the errors follow zlib, so a broken file reads as it always did.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(new unsigned char[kChunk]), z_(std::make_unique<inflate_state>()) {
    isal_inflate_init(z_.get());
    z_->crc_flag = ISAL_GZIP;
  }
  ~GzipSource() { ::close(fd_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Fills `out` with at least one byte; 0 at the end of the stream, -1 on any failure (error()).
  long read(char* out, std::size_t len) {
    if (!error_.empty()) return -1;
    if (done_ || len == 0) return 0;
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(len, std::numeric_limits<std::uint32_t>::max()));
    z_->next_out = reinterpret_cast<std::uint8_t*>(out);
    z_->avail_out = want;
    while (z_->avail_out == want) {
      if (z_->avail_in == 0 && !eof_ && !refill()) return -1;
      // A file with no bytes at all is an empty document.
      if (eof_ && total_in_ == 0) {
        done_ = true;
        break;
      }
      const std::uint32_t in_before = z_->avail_in;
      const int rc = isal_inflate(z_.get());
      if (rc != ISAL_DECOMP_OK) return fail(rc);
      if (z_->block_state == ISAL_BLOCK_FINISH) {
        done_ = true;
        break;
      }
      // The decoder holds a few bytes of input ahead, so the end of the file means a cut stream only
      // once a call with nothing left to give makes no progress.
      if (eof_ && z_->avail_in == 0 && in_before == 0 && z_->avail_out == want) {
        error_ = "gzip: unexpected end of the compressed stream";
        return -1;
      }
    }
    return static_cast<long>(want - z_->avail_out);
  }

  const std::string& error() const { return error_; }

 private:
  bool refill() {
    // The last bytes read are kept: a trailer that fails its check may straddle two reads.
    const std::size_t used = static_cast<std::size_t>(z_->next_in - in_.get());
    if (z_->next_in) keep_tail(in_.get(), used);
    ssize_t n;
    do n = ::read(fd_, in_.get(), kChunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = errno_text(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    if (total_in_ == 0 && n > 0 && !header_ok(static_cast<std::size_t>(n))) return false;
    total_in_ += static_cast<std::uint64_t>(n);
    z_->next_in = in_.get();
    z_->avail_in = static_cast<std::uint32_t>(n);
    return true;
  }

  // The fixed start of the header, checked as zlib does (the decoder lets reserved flags pass).
  bool header_ok(std::size_t n) {
    const unsigned char* h = in_.get();
    const char* what = nullptr;
    if (h[0] != 0x1f || (n > 1 && h[1] != 0x8b))
      what = "incorrect header check";
    else if (n > 2 && h[2] != 8)
      what = "unknown compression method";
    else if (n > 3 && (h[3] & 0xe0))
      what = "unknown header flags set";
    if (what) error_ = fmt::format("gzip: {}", what);
    return what == nullptr;
  }

  void keep_tail(const unsigned char* p, std::size_t n) {
    const std::size_t take = std::min(n, tail_.size());
    const std::size_t keep = std::min(tail_len_, tail_.size() - take);
    std::memmove(tail_.data(), tail_.data() + tail_len_ - keep, keep);
    std::memcpy(tail_.data() + keep, p + n - take, take);
    tail_len_ = keep + take;
  }

  long fail(int rc) {
    const char* what = "invalid compressed data";
    switch (rc) {
      case ISAL_INVALID_WRAPPER:
        what = "incorrect header check";
        break;
      case ISAL_UNSUPPORTED_METHOD:
        what = "unknown compression method";
        break;
      case ISAL_INVALID_BLOCK:
        what = "invalid block";
        break;
      case ISAL_INVALID_SYMBOL:
        what = "invalid literal/length or distance code";
        break;
      case ISAL_INVALID_LOOKBACK:
        what = "invalid distance too far back";
        break;
      case ISAL_INCORRECT_CHECKSUM:
        what = z_->block_state == ISAL_BLOCK_FINISH ? trailer_fault() : "header crc mismatch";
        break;
      default:
        break;
    }
    error_ = fmt::format("gzip: {}", what);
    return -1;
  }

  // Which half of the trailer (CRC-32, then length modulo 2^32, both little-endian) is wrong: it
  // ends just before the decoder's next input byte.
  const char* trailer_fault() {
    keep_tail(in_.get(), static_cast<std::size_t>(z_->next_in - in_.get()));
    if (tail_len_ < 8) return "incorrect data check";
    std::uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) crc = (crc << 8) | tail_[tail_len_ - 8 + static_cast<std::size_t>(i)];
    return crc != z_->crc ? "incorrect data check" : "incorrect length check";
  }

  int fd_;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<inflate_state> z_;  // large (tens of KiB): kept off the stack
  std::uint64_t total_in_ = 0;
  std::array<unsigned char, 8> tail_{};
  std::size_t tail_len_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::string error_;
};

// Byte classes of element names: ASCII letters, '_' and ':' start a name, digits, '-' and '.' may
// follow; bytes of multi-byte UTF-8 characters count as name characters.
constexpr std::array<std::uint8_t, 256> kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    bool rest = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((start ? 2 : 0) | (rest ? 1 : 0));
  }
  return t;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Searches of the reader's hot loops, sixteen bytes at a time where the processor allows; each
// answers `end` when nothing is found, and the last few bytes are taken one at a time.
#if defined(__SSE2__)
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i in_range(__m128i v, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
#endif

#if KELDRIN_AVX2
// Thirty-two bytes at a time where the processor has AVX2 (checked once at run time): most names
// and most tags' attributes then take a single block. Each answers as its fallback below does.
const bool g_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

__attribute__((target("avx2"))) const char* find_tag_end_avx2(const char* p, const char* end) {
  const __m256i dq = _mm256_set1_epi8('"'), sq = _mm256_set1_epi8('\''), gt = _mm256_set1_epi8('>');
  std::uint32_t inside_before = 0;
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, sq))) break;
    auto inside = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, dq)));
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    inside ^= inside_before;
    if (const auto stop = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, gt))) & ~inside)
      return p + __builtin_ctz(stop);
    inside_before = (inside & 0x80000000u) ? ~0u : 0u;
  }
  char quote = inside_before ? '"' : 0;
  for (; p < end; ++p) {
    const char ch = *p;
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return p;
    }
  }
  return end;
}

// Name bytes by a table lookup on each half of the byte: the high half picks a row of the ASCII
// table, the low half the columns of that row that may stand in a name; bytes from 0x80 up all
// may.
// The bytes of `v` that cannot stand in a name, as a bit mask.
__attribute__((target("avx2"))) inline std::uint32_t not_name_avx2(__m256i v) {
  // Rows: 0x2_ '-' '.'; 0x3_ and 0x7_ columns 0-A; 0x4_ and 0x6_ columns 1-F; 0x5_ columns 0-A, F.
  const __m256i rows = _mm256_setr_epi8(0, 0, 1, 2, 4, 8, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                        0, 0, 1, 2, 4, 8, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i cols = _mm256_setr_epi8(10, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 4, 4, 5, 5, 12,  //
                                        10, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 4, 4, 5, 5, 12);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i hi = _mm256_shuffle_epi8(rows, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
  const __m256i lo = _mm256_shuffle_epi8(cols, _mm256_and_si256(v, low));
  const __m256i no = _mm256_cmpeq_epi8(_mm256_and_si256(hi, lo), _mm256_setzero_si256());
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(no)) & ~static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("avx2"))) const char* skip_name_avx2(const char* p, const char* end) {
  for (; end - p >= 32; p += 32)
    if (const std::uint32_t stop = not_name_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))))
      return p + __builtin_ctz(stop);
  while (p < end && (kNameBytes[static_cast<unsigned char>(*p)] & 1)) ++p;
  return p;
}

// The name's end and, when the whole tag fits in the block that holds its name (most do), the tag's
// end too, from one load; `*tag_end` stays null when it is left to find_tag_end.
__attribute__((target("avx2"))) const char* scan_tag_avx2(const char* p, const char* end, const char** tag_end) {
  if (end - p < 32) return skip_name_avx2(p, end);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const std::uint32_t stop = not_name_avx2(v);
  if (!stop) return skip_name_avx2(p + 32, end);
  const int name_len = __builtin_ctz(stop);
  const std::uint32_t rest = ~0u << name_len;
  if (!(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\'')))) & rest)) {
    auto inside = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')))) & rest;
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    if (const auto gt = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')))) &
                        rest & ~inside)
      *tag_end = p + __builtin_ctz(gt);
  }
  return p + name_len;
}
#endif

// The '>' that ends a tag, from `p` just after its name: the first one outside a quoted value.
// Sixteen bytes are taken at a time as bit masks; the bytes inside double quotes are the prefix
// XOR of the quote mask, so no branch depends on the value's contents. A block holding a single
// quote goes the slow way, since the two kinds of quote hide each other. `end` when the tag is not
// complete before `end`.
const char* find_tag_end(const char* p, const char* end) {
  char quote = 0;  // the open quote, if any
#if KELDRIN_AVX2
  if (g_avx2) return find_tag_end_avx2(p, end);
#endif
#if defined(__SSE2__)
  const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), gt = _mm_set1_epi8('>');
  std::uint32_t inside_before = 0;  // all ones when a double-quoted value runs on from the last block
  for (; end - p >= 16; p += 16) {
    const __m128i v = load16(p);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, sq))) break;
    auto inside = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dq)));
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside_before;
    if (const auto stop = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, gt))) & ~inside & 0xFFFF)
      return p + __builtin_ctz(stop);
    inside_before = (inside & 0x8000) ? ~0u : 0u;
  }
  if (inside_before) quote = '"';
#endif
  for (; p < end; ++p) {
    const char ch = *p;
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return p;
    }
  }
  return end;
}

// The first '<'.
const char* find_lt(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  for (; end - p >= 16; p += 16)
    if (const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), lt))) return p + __builtin_ctz(static_cast<unsigned>(m));
#endif
  const void* hit = std::memchr(p, '<', static_cast<std::size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// The first byte that cannot continue an element name (kNameBytes & 1).
const char* skip_name(const char* p, const char* end) {
#if KELDRIN_AVX2
  if (g_avx2) return skip_name_avx2(p, end);
#endif
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = load16(p);
    const __m128i utf8 = _mm_cmplt_epi8(v, _mm_setzero_si128());  // bytes from 0x80 up
    const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i other = _mm_or_si128(_mm_or_si128(in_range(v, '0', '9'), in_range(v, '-', '.')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    const int name = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(utf8, letter), other));
    if (name != 0xFFFF) return p + __builtin_ctz(static_cast<unsigned>(~name));
  }
#endif
  while (p < end && (kNameBytes[static_cast<unsigned char>(*p)] & 1)) ++p;
  return p;
}

// The end of an element name, and perhaps of the tag too (see scan_tag_avx2).
const char* scan_tag(const char* p, const char* end, const char** tag_end) {
#if KELDRIN_AVX2
  if (g_avx2) return scan_tag_avx2(p, end, tag_end);
#endif
  return skip_name(p, end);
}

// Cuts a name to kMaxText bytes without splitting a UTF-8 sequence.
std::string cut_text(std::string s) {
  if (s.size() <= kMaxText) return s;
  std::size_t end = kMaxText;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// Replaces character references and the five predefined entities; none when a reference is
// malformed or unknown.
std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t amp = v.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(v.substr(i));
      break;
    }
    out.append(v.substr(i, amp - i));
    std::size_t semi = v.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = v.substr(amp + 1, semi - amp - 1);
    if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      int base = 10;
      if (digits[0] == 'x') {
        digits.remove_prefix(1);
        base = 16;
      }
      std::uint32_t cp = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return std::nullopt;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// A pull reader over the decompressed text. It reports start tags, empty-element tags (as events
// of their own) and end tags, and checks that every end tag closes the innermost open element.
// Text, comments, CDATA, processing instructions and the document type are skipped without being
// kept, so memory is one buffer (grown only for a single tag larger than it) and the names of the
// open elements. Attributes are read only when asked for.
class XmlReader {
 public:
  enum class Event { Start, Empty, End, Eof, Error };

  explicit XmlReader(GzipSource& src) : src_(src), buf_(kChunk) {
    open_names_.reserve(1024);
    open_ends_.reserve(64);
  }

  Event next() {
    for (;;) {
      const char* lt = find_lt(buf_.data() + pos_, buf_.data() + end_);
      if (lt == buf_.data() + end_) {
        pos_ = end_;
        if (!fill()) {
          if (!error_.empty()) return Event::Error;
          if (!seen_root_) return fail_at("the document has no root element");
          return Event::Eof;
        }
        continue;
      }
      pos_ = static_cast<std::size_t>(lt - buf_.data());
      if (!need(2)) return unexpected_end("a tag");
      const char c = buf_[pos_ + 1];
      if (c == '/') {
        if (auto e = end_tag()) return *e;
      } else if (c == '?') {
        pos_ += 2;
        if (!skip_until("?>")) return unexpected_end("a processing instruction");
      } else if (c == '!') {
        if (!bang()) return Event::Error;
      } else {
        if (auto e = start_tag()) return *e;
      }
    }
  }

  std::string_view name() const { return {buf_.data() + name_begin_, name_len_}; }

  // The first attribute called `key`, references replaced (or as written when that fails).
  // Pieces that are not `name="value"` or `name='value'` are passed over.
  std::optional<std::string> attr(std::string_view key) const {
    std::string_view a(buf_.data() + attrs_begin_, attrs_end_ - attrs_begin_);
    std::size_t i = 0;
    while (i < a.size()) {
      while (i < a.size() && is_space(a[i])) ++i;
      if (i == a.size()) break;
      std::size_t n0 = i;
      while (i < a.size() && !is_space(a[i]) && a[i] != '=') ++i;
      std::string_view name = a.substr(n0, i - n0);
      while (i < a.size() && is_space(a[i])) ++i;
      if (name.empty() || i == a.size() || a[i] != '=') {
        if (name.empty()) ++i;
        continue;
      }
      ++i;
      while (i < a.size() && is_space(a[i])) ++i;
      if (i == a.size()) break;
      const char q = a[i];
      if (q != '"' && q != '\'') {
        while (i < a.size() && !is_space(a[i])) ++i;
        continue;
      }
      std::size_t close = a.find(q, i + 1);
      if (close == std::string_view::npos) break;
      std::string_view value = a.substr(i + 1, close - i - 1);
      i = close + 1;
      if (name == key) {
        if (value.find('&') == std::string_view::npos) return std::string(value);
        auto text = unescape(value);
        return text ? std::move(*text) : std::string(value);
      }
    }
    return std::nullopt;
  }

  const std::string& error() const { return error_; }

 private:
  // Moves what is left to the front and reads more; false at the end of the data or on failure.
  bool fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      offset_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxTag) {
        error_ = fmt::format("a tag longer than {} bytes (byte {})", kMaxTag, offset_);
        return false;
      }
      buf_.resize(buf_.size() * 2);
    }
    long n = src_.read(buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      error_ = src_.error();
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }

  bool need(std::size_t n) {
    while (end_ - pos_ < n)
      if (!fill()) return false;
    return true;
  }

  Event fail_at(std::string_view what) {
    error_ = fmt::format("{} (byte {})", what, offset_ + pos_);
    return Event::Error;
  }
  Event unexpected_end(std::string_view inside) {
    if (!error_.empty()) return Event::Error;
    return fail_at(fmt::format("the document ends inside {}", inside));
  }

  // Skips to just after `term`, keeping only what might be its first part across refills.
  bool skip_until(std::string_view term) {
    for (;;) {
      std::string_view hay(buf_.data() + pos_, end_ - pos_);
      std::size_t hit = hay.find(term);
      if (hit != std::string_view::npos) {
        pos_ += hit + term.size();
        return true;
      }
      pos_ = end_ - std::min(term.size() - 1, hay.size());
      if (!fill()) return false;
    }
  }

  // Comments, CDATA sections and the document type; false (with the error set) on failure.
  bool bang() {
    if (!need(4)) return unexpected_end("markup"), false;
    if (std::memcmp(buf_.data() + pos_, "<!--", 4) == 0) {
      pos_ += 4;
      return skip_until("-->") || (unexpected_end("a comment"), false);
    }
    if (!need(9)) return unexpected_end("markup"), false;
    std::string_view head(buf_.data() + pos_, 9);
    if (head == "<![CDATA[") {
      pos_ += 9;
      return skip_until("]]>") || (unexpected_end("a CDATA section"), false);
    }
    for (std::size_t i = 0; i < 7; ++i)
      if (std::toupper(static_cast<unsigned char>(head[2 + i])) != "DOCTYPE"[i])
        return fail_at("unknown markup after \"<!\""), false;
    // The document type (with any internal subset) ends at the '>' that balances its '<'.
    pos_ += 9;
    int balance = 1;
    for (;;) {
      for (; pos_ < end_; ++pos_) {
        const char ch = buf_[pos_];
        if (ch == '<') ++balance;
        if (ch == '>' && --balance == 0) {
          ++pos_;
          return true;
        }
      }
      if (!fill()) return unexpected_end("the document type"), false;
    }
  }

  // The tag's event, or none when it is not complete yet (read more and look again).
  std::optional<Event> end_tag() {
    // Nearly every end tag is the open element's name followed at once by '>': compare it in place
    // and leave the search and the trimming to the rest.
    if (!open_ends_.empty()) {
      const std::size_t open = open_ends_.back();
      const std::size_t len = open_names_.size() - open;
      if (end_ - pos_ >= len + 3 && buf_[pos_ + 2 + len] == '>' &&
          std::memcmp(buf_.data() + pos_ + 2, open_names_.data() + open, len) == 0) {
        open_names_.resize(open);
        open_ends_.pop_back();
        name_begin_ = pos_ + 2;
        name_len_ = len;
        attrs_begin_ = attrs_end_ = pos_ + 2 + len;
        pos_ += len + 3;
        return Event::End;
      }
    }
    const char* gt = static_cast<const char*>(std::memchr(buf_.data() + pos_ + 2, '>', end_ - pos_ - 2));
    if (!gt) return fill() ? std::nullopt : std::optional(unexpected_end("an end tag"));
    std::size_t name_begin = pos_ + 2;
    std::size_t name_end = static_cast<std::size_t>(gt - buf_.data());
    while (name_end > name_begin && is_space(buf_[name_end - 1])) --name_end;
    std::string_view name(buf_.data() + name_begin, name_end - name_begin);
    if (open_ends_.empty()) return fail_at(fmt::format("end tag </{}> with no open element", name));
    std::string_view open = std::string_view(open_names_).substr(open_ends_.back());
    if (name != open)
      return fail_at(fmt::format("end tag </{}> does not match the open element <{}>", name, open));
    open_names_.resize(open_ends_.back());
    open_ends_.pop_back();
    name_begin_ = name_begin;
    name_len_ = name.size();
    attrs_begin_ = attrs_end_ = name_end;
    pos_ = static_cast<std::size_t>(gt - buf_.data()) + 1;
    return Event::End;
  }

  std::optional<Event> start_tag() {
    const char* const data = buf_.data();
    const char* tag_end = nullptr;
    std::size_t i = static_cast<std::size_t>(scan_tag(data + pos_ + 1, data + end_, &tag_end) - data);
    if (i == end_) return fill() ? std::nullopt : std::optional(unexpected_end("a tag"));
    const std::size_t name_begin = pos_ + 1, name_end = i;
    const char after = buf_[i];
    if (name_end == name_begin || !(kNameBytes[static_cast<unsigned char>(buf_[name_begin])] & 2) ||
        !(is_space(after) || after == '/' || after == '>'))
      return fail_at("invalid element name");
    // The tag ends at the first '>' outside a quoted value.
    i = static_cast<std::size_t>((tag_end ? tag_end : find_tag_end(data + i, data + end_)) - data);
    if (i == end_) return fill() ? std::nullopt : std::optional(unexpected_end("a tag"));
    const bool empty = buf_[i - 1] == '/';
    if (!empty && open_ends_.size() >= kMaxDepth)
      return fail_at(fmt::format("elements nested deeper than {}", kMaxDepth));
    if (!empty && name_end - name_begin > kMaxName)
      return fail_at(fmt::format("an element name longer than {} bytes", kMaxName));
    name_begin_ = name_begin;
    name_len_ = name_end - name_begin;
    attrs_begin_ = name_end;
    attrs_end_ = empty ? i - 1 : i;
    pos_ = i + 1;
    seen_root_ = true;
    if (empty) return Event::Empty;
    open_ends_.push_back(open_names_.size());
    open_names_.append(buf_.data() + name_begin, name_len_);
    return Event::Start;
  }

  GzipSource& src_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t offset_ = 0;  // of buf_[0] in the document
  std::size_t name_begin_ = 0, name_len_ = 0, attrs_begin_ = 0, attrs_end_ = 0;
  std::string open_names_;
  std::vector<std::size_t> open_ends_;
  bool seen_root_ = false;
  std::string error_;
};

// The element names the rules look at; every other name is `Other`.
enum class Tag : std::uint8_t {
  Other,
  Ableton,
  InKey,
  Root,
  Name,
  Tempo,
  Manual,
  ArrangerAutomation,
  Events,
  FloatEvent,
  CurrentEnd,
  AuPluginInfo,
  Vst3PluginInfo,
  PlugName,
  AudioTrack,
  MidiTrack,
  ReturnTrack,
  GroupTrack,
  Locator,
  Locators,
  Time,
  Tracks,
  ScaleInformation,
};

Tag classify(std::string_view n) {
  if (n.empty()) return Tag::Other;
  switch (n[0]) {
    case 'A':
      if (n == "AudioTrack") return Tag::AudioTrack;
      if (n == "ArrangerAutomation") return Tag::ArrangerAutomation;
      if (n == "AuPluginInfo") return Tag::AuPluginInfo;
      if (n == "Ableton") return Tag::Ableton;
      break;
    case 'C':
      if (n == "CurrentEnd") return Tag::CurrentEnd;
      break;
    case 'E':
      if (n == "Events") return Tag::Events;
      break;
    case 'F':
      if (n == "FloatEvent") return Tag::FloatEvent;
      break;
    case 'G':
      if (n == "GroupTrack") return Tag::GroupTrack;
      break;
    case 'I':
      if (n == "InKey") return Tag::InKey;
      break;
    case 'L':
      if (n == "Locator") return Tag::Locator;
      if (n == "Locators") return Tag::Locators;
      break;
    case 'M':
      if (n == "Manual") return Tag::Manual;
      if (n == "MidiTrack") return Tag::MidiTrack;
      break;
    case 'N':
      if (n == "Name") return Tag::Name;
      break;
    case 'P':
      if (n == "PlugName") return Tag::PlugName;
      break;
    case 'R':
      if (n == "Root") return Tag::Root;
      if (n == "ReturnTrack") return Tag::ReturnTrack;
      break;
    case 'S':
      if (n == "ScaleInformation") return Tag::ScaleInformation;
      break;
    case 'T':
      if (n == "Time") return Tag::Time;
      if (n == "Tempo") return Tag::Tempo;
      if (n == "Tracks") return Tag::Tracks;
      break;
    case 'V':
      if (n == "Vst3PluginInfo") return Tag::Vst3PluginInfo;
      break;
  }
  return Tag::Other;
}

// A rule scope that lasts while one element is open; `depth` is the stack height inside it.
struct Context {
  bool on = false;
  std::size_t depth = 0;
};

constexpr std::array<const char*, 12> kNotes = {"C",  "C#", "D",  "D#", "E",  "F",
                                                "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::array<const char*, 21> kScales = {"Major",
                                                 "Minor",
                                                 "Dorian",
                                                 "Mixolydian",
                                                 "Lydian",
                                                 "Phrygian",
                                                 "Locrian",
                                                 "Whole Tone",
                                                 "Half-whole Dim.",
                                                 "Whole-half Dim.",
                                                 "Minor Blues",
                                                 "Minor Pentatonic",
                                                 "Major Pentatonic",
                                                 "Harmonic Minor",
                                                 "Harmonic Major",
                                                 "Dorian #4",
                                                 "Phrygian Dominant",
                                                 "Melodic Minor",
                                                 "Lydian Augmented",
                                                 "Lydian Dominant",
                                                 "Super Locrian"};

class SetReader {
 public:
  explicit SetReader(const XmlReader& r) : r_(r) { stack_.reserve(64); }

  void start(Tag tag, bool empty) {
    const std::size_t depth = stack_.size();
    const Tag parent = depth > 0 ? stack_.back() : Tag::Other;
    switch (tag) {
      case Tag::Ableton:
        if (depth == 0) {
          version_ = attr("Creator");
          if (version_) version_ = cut_text(std::move(*version_));
        }
        break;
      case Tag::InKey:
        if (depth == 2) in_key_ = attr("Value") == "true";
        break;
      case Tag::Root:
        if (depth == 3 && parent == Tag::ScaleInformation) read_key_part(root_, root_read_);
        break;
      case Tag::Name:
        if (plugin_.on && depth == plugin_.depth) {
          add_plugin();
        } else if (locator_ && parent == Tag::Locator) {
          locator_->name = cut_text(attr("Value").value_or(""));
        } else if (depth == 3 && parent == Tag::ScaleInformation) {
          read_key_part(scale_, scale_read_);
        }
        break;
      case Tag::Tempo:
        if (!empty && !tempo_taken_) tempo_ = {true, depth + 1};
        break;
      case Tag::Manual:
        if (tempo_.on && depth == tempo_.depth) {
          auto v = attr("Value");
          bpm_ = v ? read_decimal(*v) : std::nullopt;
          tempo_taken_ = true;
        }
        break;
      case Tag::ArrangerAutomation:
        if (!empty) arrangement_ = {true, depth + 1};
        if (!empty && tempo_.on && depth == tempo_.depth) tempo_events_ = {true, depth + 1};
        break;
      case Tag::FloatEvent:
        // Live 8 keeps no Manual value: its tempo is the first event of the tempo's automation.
        if (tempo_events_.on && depth == tempo_events_.depth + 1 && parent == Tag::Events && !auto_bpm_taken_) {
          auto v = attr("Value");
          auto_bpm_ = v ? read_decimal(*v) : std::nullopt;
          auto_bpm_taken_ = true;
        }
        break;
      case Tag::CurrentEnd:
        if (arrangement_.on) {
          auto v = attr("Value");
          auto end = v ? read_decimal(*v) : std::nullopt;
          if (end && *end > clip_end_) clip_end_ = *end;
        }
        break;
      case Tag::AuPluginInfo:
      case Tag::Vst3PluginInfo:
        if (!empty) plugin_ = {true, depth + 1};
        break;
      case Tag::PlugName:
        add_plugin();
        break;
      case Tag::AudioTrack:
        if (parent == Tag::Tracks) ++audio_;
        break;
      case Tag::MidiTrack:
        if (parent == Tag::Tracks) ++midi_;
        break;
      case Tag::ReturnTrack:
        if (parent == Tag::Tracks) ++return_;
        break;
      case Tag::GroupTrack:
        if (parent == Tag::Tracks) ++group_;
        break;
      case Tag::Locator:
        if (!empty && parent == Tag::Locators) locator_.emplace();
        break;
      case Tag::Time:
        if (locator_ && parent == Tag::Locator) {
          auto v = attr("Value");
          locator_->time = (v ? read_decimal(*v) : std::nullopt).value_or(0.0);
        }
        break;
      default:
        break;
    }
    if (!empty) stack_.push_back(tag);
  }

  void end() {
    if (stack_.empty()) return;
    const std::size_t h = stack_.size();
    const Tag tag = stack_.back();
    stack_.pop_back();
    if (tag == Tag::Locator && locator_) {
      if (locators_.size() == kMaxLocators)
        error_ = fmt::format("more than {} locators", kMaxLocators);
      else
        locators_.push_back(std::move(*locator_));
      locator_.reset();
    }
    for (Context* c : {&tempo_, &tempo_events_, &arrangement_, &plugin_})
      if (c->on && c->depth == h) c->on = false;
  }

  // Set once the summary outgrew its limits; the set then fails with it.
  const std::string& error() const { return error_; }

  AlsInfo finish() {
    AlsInfo info;
    info.live_version = std::move(version_);
    info.bpm = tempo_taken_ ? bpm_ : auto_bpm_;
    info.audio_tracks = audio_;
    info.midi_tracks = midi_;
    info.return_tracks = return_;
    info.group_tracks = group_;
    if (clip_end_ > 0.0) info.length_beats = clip_end_;
    info.plugins.assign(plugins_.begin(), plugins_.end());
    // The total order of doubles: flipping the magnitude bits of negatives makes the bit patterns
    // compare as signed integers (-NaN < -inf < -0 < +0 < +inf < NaN).
    auto order = [](double d) {
      std::int64_t b;
      std::memcpy(&b, &d, sizeof b);
      return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
    };
    std::stable_sort(locators_.begin(), locators_.end(),
                     [&](const Locator& a, const Locator& b) { return order(a.time) < order(b.time); });
    info.locators = std::move(locators_);
    if (root_read_ && scale_read_ && in_key_ && !(root_ == 0 && scale_ == 0)) {
      const char* note = root_ >= 0 && root_ < 12 ? kNotes[static_cast<std::size_t>(root_)] : "?";
      const char* scale = scale_ >= 0 && scale_ < 21 ? kScales[static_cast<std::size_t>(scale_)] : "Scale";
      info.key = fmt::format("{} {}", note, scale);
    }
    return info;
  }

 private:
  void add_plugin() {
    auto v = attr("Value");
    if (!v || v->empty()) return;
    plugins_.insert(cut_text(std::move(*v)));
    if (plugins_.size() > kMaxPlugins) error_ = fmt::format("more than {} plug-ins", kMaxPlugins);
  }
  void read_key_part(std::int32_t& value, bool& read) {
    auto v = attr("Value");
    auto n = v ? read_int(*v) : std::nullopt;
    read = n.has_value();
    if (n) value = *n;
  }

  std::optional<std::string> attr(std::string_view key) const { return r_.attr(key); }

  const XmlReader& r_;
  std::vector<Tag> stack_;
  Context tempo_, tempo_events_, arrangement_, plugin_;
  bool tempo_taken_ = false, auto_bpm_taken_ = false;
  std::optional<double> bpm_, auto_bpm_;
  double clip_end_ = 0.0;
  std::optional<Locator> locator_;
  std::vector<Locator> locators_;
  std::int32_t root_ = 0, scale_ = 0;
  bool root_read_ = false, scale_read_ = false, in_key_ = true;
  std::uint32_t audio_ = 0, midi_ = 0, return_ = 0, group_ = 0;
  std::set<std::string> plugins_;
  std::optional<std::string> version_;
  std::string error_;
};

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const double sign = neg ? -1.0 : 1.0;
  if (ieq(body, "inf") || ieq(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::size_t i = 0, digits = 0, int_digits = 0, lead_frac_zeros = 0;
  bool nonzero_int = false, seen_nonzero = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0') nonzero_int = true;
    if (nonzero_int) ++int_digits;
    ++i, ++digits;
  }
  seen_nonzero = nonzero_int;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (body[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++lead_frac_zeros;
      ++i, ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  long long exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_neg = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_neg) exp = -exp;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small to hold: the magnitude's decimal exponent tells which.
    long long magnitude = nonzero_int ? static_cast<long long>(int_digits) + exp
                                      : exp - static_cast<long long>(lead_frac_zeros);
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * v;
}

std::optional<std::int32_t> read_int(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : body) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Result<AlsInfo> parse(const std::filesystem::path& path) {
  // A FIFO or a device put where a set was would block the open, and then every later scan
  // behind it: open without waiting and read only a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  if (st.st_size == 0) {
    ::close(fd);
    return fail("the file is empty");
  }
  GzipSource source(fd);
  XmlReader xml(source);
  SetReader set(xml);
  for (;;) {
    switch (xml.next()) {
      case XmlReader::Event::Start:
        set.start(classify(xml.name()), false);
        break;
      case XmlReader::Event::Empty:
        set.start(classify(xml.name()), true);
        break;
      case XmlReader::Event::End:
        set.end();
        break;
      case XmlReader::Event::Eof:
        return set.finish();
      case XmlReader::Event::Error:
        return fail(fmt::format("xml: {}", xml.error()));
    }
    if (!set.error().empty()) return fail(fmt::format("set: {}", set.error()));
  }
}

void write_json(std::string& out, const AlsInfo& info) {
  JsonFields f(out);
  f.opt_text("live_version", info.live_version)
      .opt_number("bpm", info.bpm)
      .integer("audio_tracks", info.audio_tracks)
      .integer("midi_tracks", info.midi_tracks)
      .integer("return_tracks", info.return_tracks)
      .integer("group_tracks", info.group_tracks)
      .opt_number("length_beats", info.length_beats);
  std::string& locators = f.member("locators");
  locators += '[';
  for (std::size_t i = 0; i < info.locators.size(); ++i) {
    if (i) locators += ',';
    JsonFields(locators).number("time", info.locators[i].time).text("name", info.locators[i].name).close();
  }
  locators += ']';
  f.texts("plugins", info.plugins).opt_text("key", info.key).close();
}

std::string to_json(const AlsInfo& info) {
  std::string out;
  out.reserve(256);
  write_json(out, info);
  return out;
}

Result<AlsInfo> from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("set info: not JSON");
  const Json& j = *parsed;
  if (!j.is_object()) return fail("set info: not an object");

  AlsInfo info;
  auto opt_string = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("set info: {} is not text", key));
    out = it->get<std::string>();
    return {};
  };
  auto opt_float = [&](const char* key, std::optional<double>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number()) return fail(fmt::format("set info: {} is not a number", key));
    out = it->get<double>();
    return {};
  };
  auto count = [&](const char* key, std::uint32_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end()) return fail(fmt::format("set info: {} is missing", key));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("set info: {} is not a count", key));
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return {};
  };
  for (Status s : {opt_string("live_version", info.live_version), opt_float("bpm", info.bpm),
                   count("audio_tracks", info.audio_tracks), count("midi_tracks", info.midi_tracks),
                   count("return_tracks", info.return_tracks), count("group_tracks", info.group_tracks),
                   opt_float("length_beats", info.length_beats), opt_string("key", info.key)})
    if (!s) return fail(s.error());

  auto locators = j.find("locators");
  if (locators == j.end() || !locators->is_array()) return fail("set info: locators is missing");
  for (const auto& l : *locators) {
    if (!l.is_object()) return fail("set info: a locator is not an object");
    auto time = l.find("time");
    auto name = l.find("name");
    if (time == l.end() || name == l.end() || !name->is_string())
      return fail("set info: a locator lacks its time or name");
    Locator loc;
    // A time that was not finite was written as null; it reads back as not a number rather than
    // making the whole record unreadable.
    if (time->is_null())
      loc.time = std::numeric_limits<double>::quiet_NaN();
    else if (time->is_number())
      loc.time = time->get<double>();
    else
      return fail("set info: a locator time is not a number");
    loc.name = name->get<std::string>();
    info.locators.push_back(std::move(loc));
  }
  auto plugins = j.find("plugins");
  if (plugins == j.end() || !plugins->is_array()) return fail("set info: plugins is missing");
  for (const auto& p : *plugins) {
    if (!p.is_string()) return fail("set info: a plug-in name is not text");
    info.plugins.push_back(p.get<std::string>());
  }
  return info;
}

}  // namespace keldrin::als
