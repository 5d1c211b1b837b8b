#include "shell/datafile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/fileio.h"

namespace keldrin::shell::datafile {
namespace fs = std::filesystem;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp, min;
    if ((c & 0xE0) == 0xC0)
      n = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      n = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      n = 3, cp = c & 0x07, min = 0x10000;
    else
      return false;
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Moves a document we cannot hand to the page out of the way of the next save.
void set_aside(const fs::path& file) {
  fs::path bad = file;
  bad += fmt::format(".bad-{}", now_ms());
  if (::rename(file.c_str(), bad.c_str()) != 0)
    std::fprintf(stderr, "could not move unreadable %s aside: %s\n", file.c_str(), errno_text(errno).c_str());
  else
    std::fprintf(stderr, "unreadable %s moved to %s\n", file.c_str(), bad.c_str());
}

}  // namespace

std::string load_data(const fs::path& dir) {
  fs::path file = dir / data_file_name;
  auto text = read_file(file);
  if (text && valid_utf8(*text)) return std::move(*text);
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) set_aside(file);
  return {};
}

Status save_data(const fs::path& dir, std::string_view json) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  // The user's own document, private as the database is.
  return write_file_atomic(dir / data_file_name, json, std::string(data_tmp_name), 0600);
}

Status ui_log(const fs::path& dir, std::string_view line, std::int64_t at_ms) {
  fs::path log = dir / log_file_name;
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > log_rotate_above)
    ::rename(log.c_str(), (dir / old_log_file_name).c_str());  // a failure retries on the next line

  // The pages log what they see, which may be private: readable by the user only.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  (void)::fchmod(fd, 0600);
  // A line break from the page would start a line that looks like the program's own.
  std::string escaped;
  escaped.reserve(line.size());
  for (char ch : line) {
    if (ch == '\n')
      escaped += "\\n";
    else if (ch == '\r')
      escaped += "\\r";
    else
      escaped += ch;
  }
  // One call must not grow the log by more than a line's worth.
  std::string_view kept = escaped;
  bool cut = kept.size() > log_line_max;
  if (cut) {
    std::size_t end = log_line_max;
    while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
    kept = kept.substr(0, end);
  }
  std::string text =
      fmt::format("{}.{:03} {}{}\n", day::local_time_of_day(at_ms), at_ms % 1000, kept, cut ? " \u2026" : "");
  std::string_view rest = text;
  Status out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out = fail(errno_text(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && out) out = fail(errno_text(errno));
  return out;
}

}  // namespace keldrin::shell::datafile
