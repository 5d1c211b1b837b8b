#include "library/util.h"

namespace keldrin::library {

Result<std::vector<std::string>> query_strings(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto t = st->strict_text(0)) out.push_back(std::move(*t));
  }
  return out;
}

bool path_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

}  // namespace keldrin::library
