// The submission-link check: the host of a web address read the way browsers read it (the WHATWG
// URL parser's authority, host and port steps for http and https), so that a link the catalog keeps
// is one a browser opens at the same host.
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "core/text.h"

namespace keldrin::catalog {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Errors that the non-strict domain-to-ASCII step does not count: hyphen placement and DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const UIDNA* idna() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? u : nullptr;
  }();
  return instance;
}

std::optional<std::string> domain_to_ascii(std::string_view utf8) {
  const UIDNA* u = idna();
  if (!u) return std::nullopt;
  // Ill-formed UTF-8 becomes U+FFFD here, which the mapping then refuses.
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::vector<UChar> out(static_cast<std::size_t>(in.length()) * 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII(u, in.getBuffer(), in.length(), out.data(), static_cast<int32_t>(out.size()),
                                    &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(len) + 1);
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || len == 0) return std::nullopt;
    std::string ascii;
    icu::UnicodeString(out.data(), len).toUTF8String(ascii);
    return ascii;
  }
  return std::nullopt;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// An IPv4 part: decimal, "0x" hex or "0" octal; "0x" alone is zero. Values above 2^32 are kept at
// 2^32, which every later test refuses the same way.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = std::min<std::uint64_t>(v * radix + static_cast<unsigned>(d), std::uint64_t{1} << 32);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

bool ipv4_ok(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// Whether a web host parses and, as the parser gives it, holds a dot. An address in brackets is an
// IPv6 host, whose written form never holds one, so it is refused without reading it further.
bool host_has_dot(std::string_view raw) {
  if (raw.empty() || raw.front() == '[') return false;
  auto ascii = domain_to_ascii(percent_decode(raw));
  if (!ascii) return false;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return false;
  if (ends_in_number(*ascii)) return ipv4_ok(*ascii);  // the dotted form always holds dots
  return ascii->find('.') != std::string::npos;
}

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#' || c == '\\'; }

// The authority of an http or https address: credentials up to the last "@", the host, then a port
// of digits only, at most 65535.
bool web_host_ok(std::string_view url) {
  std::size_t i = url.find("//");
  if (i == std::string_view::npos) return false;
  i += 2;
  while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < url.size() && !ends_authority(url[end])) ++end;
  std::string_view authority = url.substr(i, end - i);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  bool brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') brackets = true;
    else if (authority[k] == ']') brackets = false;
    else if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  if (colon != std::string_view::npos) {
    std::uint32_t port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
      port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    }
    if (port > 65535) return false;
  }
  return host_has_dot(host);
}

}  // namespace

std::string web_url(std::string_view input) {
  std::string s = text::trim(input);
  if (s.empty()) return "";
  if (!s.starts_with("http://") && !s.starts_with("https://")) s.insert(0, "https://");
  // The parser first drops tabs and newlines anywhere and C0 controls and spaces at the ends.
  std::string parsed;
  parsed.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') parsed += c;
  while (!parsed.empty() && static_cast<unsigned char>(parsed.back()) <= 0x20) parsed.pop_back();
  if (!web_host_ok(parsed)) return "";
  return text::cut_chars(s, 500);
}

}  // namespace keldrin::catalog
