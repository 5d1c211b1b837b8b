#include "content/brand_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace keldrin::content {

namespace {

constexpr int kMaxDepth = 64;

// The scan's own instructions; it runs only where the processor has them.
#define KELDRIN_AVX2 __attribute__((target("avx2,bmi,popcnt,pclmul")))

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One bit per byte of a 64-byte block; `id` and `data` mark quotes that start the text "id" or
// "data", quotes included.
struct Block {
  std::uint64_t quote, open, close, escape, id, data;
};

struct Bytes {
  __m256i lo, hi;
};

KELDRIN_AVX2 Bytes load(const char* p) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

KELDRIN_AVX2 Bytes eq(const Bytes& b, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return {_mm256_cmpeq_epi8(b.lo, v), _mm256_cmpeq_epi8(b.hi, v)};
}

KELDRIN_AVX2 Bytes operator&(const Bytes& a, const Bytes& b) {
  return {_mm256_and_si256(a.lo, b.lo), _mm256_and_si256(a.hi, b.hi)};
}

KELDRIN_AVX2 std::uint64_t bits(const Bytes& b) {
  const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(b.lo));
  const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(b.hi));
  return l | (std::uint64_t{h} << 32);
}

// Reads 69 bytes from `p`: the block and the five after it, for texts that start near its end.
KELDRIN_AVX2 Block classify(const char* p) {
  const Bytes at = load(p), at1 = load(p + 1), at2 = load(p + 2), at3 = load(p + 3), at4 = load(p + 4),
              at5 = load(p + 5);
  // '[' and ']' are '{' and '}' but for one bit.
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const Bytes folded{_mm256_or_si256(at.lo, case_bit), _mm256_or_si256(at.hi, case_bit)};
  const Bytes quote = eq(at, '"');
  Block b;
  b.quote = bits(quote);
  b.open = bits(eq(folded, '{'));
  b.close = bits(eq(folded, '}'));
  b.escape = bits(eq(at, '\\'));
  b.id = bits(quote & eq(at1, 'i') & eq(at2, 'd') & eq(at3, '"'));
  b.data = bits(quote & eq(at1, 'd') & eq(at2, 'a') & eq(at3, 't') & eq(at4, 'a') & eq(at5, '"'));
  return b;
}

// Bit i: the bits up to i, taken together, are odd. Without escapes, an opening quote and the text
// after it up to its closing quote.
KELDRIN_AVX2 std::uint64_t prefix_xor(std::uint64_t x) {
  // A carry-less product with all ones is the running xor.
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all, 0)));
}

class Scanner {
 public:
  Scanner(std::string_view text, std::string_view id) : text_(text), id_(id) {}

  // False: the text is not one this pass answers for.
  KELDRIN_AVX2 bool block(const Block& b, std::size_t at, std::uint64_t valid) {
    if (b.escape & valid) return false;
    const std::uint64_t strings = prefix_xor(b.quote & valid) ^ in_string_;
    in_string_ = static_cast<std::uint64_t>(-static_cast<std::int64_t>(strings >> 63));
    const std::uint64_t outside = ~strings & valid;
    // A name given twice counts with its last value: "data" twice is for the whole reader.
    data_ += std::popcount(b.data & strings & valid);
    if (data_ > 1) return false;
    std::uint64_t events = ((b.open | b.close) & outside) | (b.id & strings & valid);
    while (events) {
      const int i = std::countr_zero(events);
      events &= events - 1;
      const std::size_t pos = at + static_cast<std::size_t>(i);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (b.open & bit) {
        if (!open(pos)) return false;
      } else if (b.close & bit) {
        if (!close(pos)) return false;
      } else {
        name_id(pos);
      }
    }
    return true;
  }

  std::optional<std::string_view> result() const {
    if (in_string_ || depth_ != 0 || !ended_ || !found_) return std::nullopt;
    return found_;
  }

 private:
  bool open(std::size_t pos) {
    if (ended_ || depth_ == kMaxDepth) return false;
    const bool array = text_[pos] == '[';
    if (depth_ == 0) {
      for (std::size_t k = 0; k < pos; ++k)
        if (!space(text_[k])) return false;
      if (array) list_ = 1;
    } else if (depth_ == 1 && array && !arrays(1) && named_data(pos)) {
      list_ = 2;
    } else if (depth_ == list_ && !array && arrays(depth_)) {
      brand_start_ = pos;
      matched_ = false;
    }
    ++depth_;
    if (array) {
      arrays_ |= std::uint64_t{1} << (depth_ - 1);
    } else {
      arrays_ &= ~(std::uint64_t{1} << (depth_ - 1));
    }
    return true;
  }

  bool close(std::size_t pos) {
    if (depth_ == 0 || (text_[pos] == ']') != arrays(depth_)) return false;
    if (list_ > 0 && depth_ == list_ + 1 && !arrays(depth_) && matched_ && !found_)
      found_ = text_.substr(brand_start_, pos + 1 - brand_start_);
    if (depth_ == list_) list_ = -1;  // no later array is the list
    --depth_;
    if (depth_ == 0) {
      ended_ = true;
      for (std::size_t k = pos + 1; k < text_.size(); ++k)
        if (!space(text_[k])) return false;
    }
    return true;
  }

  // `"id"` opens at `pos`: a brand's own id when it is a name at the brand's top level.
  void name_id(std::size_t pos) {
    if (list_ <= 0 || depth_ != list_ + 1 || arrays(depth_)) return;
    std::size_t k = skip_space(pos + 4);
    if (k >= text_.size() || text_[k] != ':') return;
    k = skip_space(k + 1);
    if (k >= text_.size()) return;
    std::string_view value;
    if (text_[k] == '"') {
      const std::size_t end = text_.find('"', k + 1);
      if (end == std::string_view::npos) return;
      value = text_.substr(k + 1, end - k - 1);
    } else {
      const auto numeric = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
      };
      std::size_t end = k;
      while (end < text_.size() && numeric(text_[end])) ++end;
      value = text_.substr(k, end - k);
    }
    // Any other kind of value reads as something an integer's text is not.
    matched_ = value == id_;
  }

  // Whether the array opening at `pos` is the value of a name "data".
  bool named_data(std::size_t pos) const {
    std::size_t k = pos;
    const auto back = [&] {
      while (k > 0 && space(text_[k - 1])) --k;
    };
    back();
    if (k == 0 || text_[k - 1] != ':') return false;
    --k;
    back();
    return k >= 6 && text_.substr(k - 6, 6) == "\"data\"";
  }

  std::size_t skip_space(std::size_t k) const {
    while (k < text_.size() && space(text_[k])) ++k;
    return k;
  }

  bool arrays(int depth) const { return (arrays_ >> (depth - 1)) & 1; }

  std::string_view text_, id_;
  std::uint64_t in_string_ = 0;
  int data_ = 0;  // strings "data" so far
  int depth_ = 0;
  std::uint64_t arrays_ = 0;  // bit d: the container at depth d + 1 is an array
  int list_ = 0;              // the depth inside the brand list while open; 0 before, -1 after
  bool ended_ = false;
  std::size_t brand_start_ = 0;
  bool matched_ = false;
  std::optional<std::string_view> found_;
};

KELDRIN_AVX2 std::optional<std::string_view> scan(std::string_view text, std::string_view blog_id) {
  Scanner scan(text, blog_id);
  std::size_t at = 0;
  for (; at + 64 <= text.size(); at += 64)
    if (!scan.block(classify(text.data() + at), at, ~std::uint64_t{0})) return std::nullopt;
  if (at < text.size()) {
    char tail[128] = {};
    std::memcpy(tail, text.data() + at, text.size() - at);
    const std::size_t n = text.size() - at;
    if (!scan.block(classify(tail), at, (std::uint64_t{1} << n) - 1)) return std::nullopt;
  }
  return scan.result();
}

}  // namespace

std::optional<std::string_view> scan_for_brand(std::string_view text, std::size_t readable,
                                               std::string_view blog_id) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("popcnt") ||
      !__builtin_cpu_supports("pclmul") || readable < text.size() + 64)
    return std::nullopt;
  return scan(text, blog_id);
}

}  // namespace keldrin::content
