#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/db.h"
#include "core/result.h"

// Content songs and hooks found by their text, and the content code's error text.
namespace keldrin::content {

// The error of a query that must give one row and gave none.
inline constexpr std::string_view kNoRows = db::no_rows;

// The c_songs row of a title (trimmed; ASCII case ignored), made when missing and then linked to the
// visible studio song of that name, an active one first. A blank title gives none and writes
// nothing. Runs under the caller's `Library` lock.
Result<std::optional<std::int64_t>> song_id_for(db::Connection& c, std::string_view title);

// The c_hooks row of a hook text (trimmed; ASCII case ignored), made when missing. An existing
// row keeps its letters, tags and archived flag. Runs under the caller's `Library` lock.
Result<std::optional<std::int64_t>> hook_id_for(db::Connection& c, std::string_view text);

// The first column of the one row a query must give, as an integer; kNoRows when there is none.
template <class... A>
Result<std::int64_t> one_int(db::Connection& c, std::string_view sql, const A&... args) {
  auto v = c.query_int(sql, args...);
  if (!v) return fail(v.error());
  if (!*v) return fail(std::string(kNoRows));
  return **v;
}

// The display text of a foreign error, as its library words it.
std::string es(const std::exception& e);
std::string es(const std::error_code& ec);
inline std::string es(std::string text) { return text; }

}  // namespace keldrin::content
