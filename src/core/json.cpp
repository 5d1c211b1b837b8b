/*
 * Turns text into JSON values under a nesting limit and turns values back into text. Reading scans
 * the raw text for depth before the parser builds anything, while a value already in memory is
 * checked by walking it. Writing goes either through the library's printer or through append
 * functions that add straight to a caller's string. The object writer builds on those append
 * functions, and its member() places the commas and keys, so each value must be appended before
 * the next member starts.
 */
#include "core/json.h"
#include "core/json_member.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace keldrin {

namespace {

std::string too_deep() { return "nested deeper than " + std::to_string(max_json_depth) + " levels"; }

// Whether brackets outside strings open more than max_json_depth levels at once. Malformed text
// is left to the parser.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Guarded because the count is unsigned: without it, "]][" would wrap to a huge depth and be
      // reported as too deep instead of not JSON.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> read_json(std::string_view text) {
  if (nests_too_deep(text)) return fail(too_deep());
  // With exceptions off, a syntax error comes back as a discarded value.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  return j;
}

std::optional<Json> parse_json(std::string_view text) {
  auto j = read_json(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

Status check_json_depth(const Json& value) {
  // Pairs each value with the number of containers around it. The pointers lead into the caller's
  // value, which must stay unchanged during the walk.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    // An array or object counts as a level even when empty, as in nests_too_deep: 256 pass, the
    // 257th is refused.
    if (depth + 1 > max_json_depth) return fail(too_deep());
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view text) {
  // Most texts need no escaping; the rest take dump()'s own path so both always agree.
  for (unsigned char c : text) {
    // Bytes from 0x80 up may be invalid UTF-8, which dump() replaces.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      out += dump(Json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign goes out first, leaving bare digits below; negative zero therefore prints as -0.0.
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  char digit_buf[32];  // the shortest form has at most 17 digits
  std::size_t n = 0;
  for (char c : s.substr(0, e))
    if (c != '.') digit_buf[n++] = c;
  std::string_view digits(digit_buf, n);
  std::string_view exp_text = s.substr(e + 1);
  // from_chars accepts no leading plus and would leave the exponent at 0.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  // 1234.5 arrives as 1.2345e+03: digits 12345, exp 3, so k is -1 and kk is 4.
  const int k = exp - (length - 1);  // value = digits * 10^k
  const int kk = length + k;         // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    // 1500 has digits 15 and k 2, giving 1500.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so at least one digit follows the point: 12345 with kk 4 gives 1234.5.
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits 12 and kk -3, so three zeros precede the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e20 has kk 21 and prints as 1.5e20, with no plus sign.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    append_json_int(out, kk - 1);
  }
}

std::string& JsonFields::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += key;
  out_ += "\":";
  return out_;
}

JsonFields& JsonFields::text(std::string_view key, std::string_view v) {
  append_json_string(member(key), v);
  return *this;
}

JsonFields& JsonFields::opt_text(std::string_view key, const std::optional<std::string>& v) {
  // text() writes the key itself, so member() is called only for the null case.
  if (v) return text(key, *v);
  member(key) += "null";
  return *this;
}

JsonFields& JsonFields::integer(std::string_view key, std::int64_t v) {
  append_json_int(member(key), v);
  return *this;
}

JsonFields& JsonFields::opt_integer(std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) return integer(key, *v);
  member(key) += "null";
  return *this;
}

JsonFields& JsonFields::number(std::string_view key, double v) {
  append_json_double(member(key), v);
  return *this;
}

JsonFields& JsonFields::opt_number(std::string_view key, const std::optional<double>& v) {
  if (v) return number(key, *v);
  member(key) += "null";
  return *this;
}

JsonFields& JsonFields::boolean(std::string_view key, bool v) {
  member(key) += v ? "true" : "false";
  return *this;
}

JsonFields& JsonFields::texts(std::string_view key, const std::vector<std::string>& v) {
  std::string& out = member(key);
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
  return *this;
}

std::optional<std::int64_t> int64_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Tested first because is_number_integer() also holds for unsigned values; 9223372036854775808
  // would otherwise come out negative instead of as none.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace keldrin
