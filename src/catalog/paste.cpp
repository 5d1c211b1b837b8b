#include "catalog/paste.h"

#include "catalog/catalog.h"
#include "core/text.h"

namespace keldrin::catalog {
namespace {

// A first field reading "name" in any ASCII letter case marks a spreadsheet's header row.
bool is_header(std::string_view name) {
  if (name.size() != 4) return false;
  std::string low(name);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return low == "name";
}

// The other fields after the kind, joined. Joining stops once the text holds more than the 200
// characters that are kept: later fields, always behind a comma, cannot move them.
class Genres {
 public:
  void add(std::string_view field) {
    if (full_) return;
    if (any_) text_ += ", ";
    any_ = true;
    text_ += field;
    if (text_.size() < check_at_) return;
    check_at_ = text_.size() * 2;
    const std::string t = text::trim(text_);
    full_ = text::cut_chars(t, 201).size() > text::cut_chars(t, 200).size();
  }
  std::string take() const { return text::cut_chars(text::trim(text_), 200); }

 private:
  std::string text_;
  std::size_t check_at_ = 1024;
  bool any_ = false, full_ = false;
};

}  // namespace

std::vector<std::string_view> paste_lines(std::string_view text, std::size_t max) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < max) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = next;
  }
  return lines;
}

std::string_view paste_field(std::string_view raw, std::string& scratch) {
  // ASCII ends are cut here; a line of millions of fields must not build a string for each.
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view f = raw;
  while (!f.empty() && ascii_space(f.front())) f.remove_prefix(1);
  while (!f.empty() && ascii_space(f.back())) f.remove_suffix(1);
  if (!f.empty() && ((f.front() & 0x80) || (f.back() & 0x80))) {
    scratch = text::trim(f);
    f = scratch;
  }
  while (!f.empty() && f.front() == '"') f.remove_prefix(1);
  while (!f.empty() && f.back() == '"') f.remove_suffix(1);
  return f;
}

std::optional<PasteLine> read_paste_line(std::string_view line) {
  PasteLine out;
  bool first = true, have_kind = false, header = false;
  Genres genres;
  for_each_paste_field(line, [&](std::string_view field) {
    if (header) return;
    if (first) {
      first = false;
      out.name = text::cut_chars(text::trim(field), 120);
      header = is_header(out.name);
      return;
    }
    if (out.email.empty() && field.find('@') != std::string_view::npos && field.find('/') == std::string_view::npos) {
      out.email = email_ok(field);
    } else if (out.link.empty() &&
               (field.starts_with("http") || field.starts_with("www.") ||
                (field.find('.') != std::string_view::npos && field.find('/') != std::string_view::npos))) {
      out.link = web_url(field);
    } else if (!have_kind) {
      have_kind = true;
      out.kind = kind_of(field);
    } else {
      genres.add(field);
    }
  });
  if (header) return std::nullopt;
  if (!have_kind) out.kind = "label";
  out.genres = genres.take();
  return out;
}

}  // namespace keldrin::catalog
