/*
 * Text and path helpers: a one-column query read into a vector, a pass that turns bytes into valid
 * UTF-8 and returns valid input unchanged, a test for a path lying inside a folder, and a check
 * for NUL bytes.
 */
#include "library/util.h"

namespace keldrin::library {

Result<std::vector<std::string>> query_strings(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    if (auto t = st->strict_text(0)) out.push_back(std::move(*t));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    if (k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte alone: the narrowed ones refuse overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The first byte that breaks the sequence is not consumed: it starts the next attempt.
    size_t k = i + 1;
    if (cont(k, lo, hi)) {
      ++k;
      while (k < i + len && cont(k, 0x80, 0xBF)) ++k;
    }
    // E2 82 41 stops at k = i + 2: one U+FFFD stands for the first two bytes, then 41 is read as
    // 'A'.
    if (k == i + len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = k;
  }
  return out;
}

bool path_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !path.starts_with(dir)) return false;
  // '/Music2' is not under '/Music', as its next byte is '2'. The root keeps its slash, so the
  // byte after it already belongs to a name.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

Status check_folder_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("A folder path can't contain a NUL byte");
  return {};
}

}  // namespace keldrin::library
