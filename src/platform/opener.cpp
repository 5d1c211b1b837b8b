#include "platform/opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/process.h"

namespace keldrin::opener {
namespace {

// A path as an argument of another program: a relative one is made absolute (or at least starts
// with "./"), so that nothing we pass can read as an option ("-x", "--help").
std::string as_argument(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec);
  if (!ec && full.native().starts_with('/')) return full.string();
  return "./" + path;
}

std::string containing_folder(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  return as_argument(parent.empty() ? std::string(".") : parent.string());
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// What the desktop's type database answers for a question, or nothing.
std::string ask_xdg_mime(const std::vector<std::string>& question) {
  auto xdg_mime = process::find_on_path("xdg-mime");
  if (!xdg_mime) return {};
  std::vector<std::string> argv = {*xdg_mime};
  argv.insert(argv.end(), question.begin(), question.end());
  process::Options opt;
  opt.timeout = std::chrono::seconds(10);
  auto r = process::run(argv, opt);
  if (!r || r->exit_code != 0 || r->timed_out) return {};
  return first_line(r->out);
}

// Types under which the desktop files a set as an archive or as plain data: their programs are
// archive tools and viewers, never the one that opens a set.
bool generic_type(const std::string& type) {
  static constexpr std::string_view generic[] = {"application/gzip",         "application/x-gzip",
                                                 "application/octet-stream", "application/zlib",
                                                 "application/x-compressed-tar", "text/plain"};
  return type.empty() || std::find(std::begin(generic), std::end(generic), type) != std::end(generic);
}

std::optional<std::filesystem::path> find_desktop_file(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || !id.ends_with(".desktop")) return std::nullopt;
  std::vector<std::filesystem::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home)
    dirs.emplace_back(data_home);
  else if (home && *home)
    dirs.push_back(std::filesystem::path(home) / ".local" / "share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream all(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(all, d, ':');)
    if (!d.empty()) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::error_code ec;
    auto file = d / "applications" / id;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

}  // namespace

std::string file_uri(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    std::error_code ec;
    auto full = std::filesystem::absolute(path, ec);
    if (!ec) abs = full.string();
  }
  std::string out = "file://";
  for (unsigned char c : abs) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status open(const std::string& path) { return process::spawn_detached({"xdg-open", as_argument(path)}); }

Status open_set(const std::string& path) {
  const std::string arg = as_argument(path);
  std::vector<std::string> types;
  if (std::string found = ask_xdg_mime({"query", "filetype", arg}); !generic_type(found)) types.push_back(found);
  // The type Wine (and the layers built on it) registers for the ".als" files of the program it runs.
  if (std::find(types.begin(), types.end(), "application/x-wine-extension-als") == types.end())
    types.push_back("application/x-wine-extension-als");
  for (const auto& type : types) {
    auto desktop = find_desktop_file(ask_xdg_mime({"query", "default", type}));
    if (!desktop) continue;
    auto gio = process::find_on_path("gio");
    if (!gio) return fail("Live sets can't be opened: the program \"gio\" is missing.");
    process::Options opt;
    opt.timeout = std::chrono::seconds(20);
    auto r = process::run({*gio, "launch", desktop->string(), arg}, opt);
    if (!r) return fail(r.error());
    if (r->timed_out || r->exit_code != 0) {
      std::string why = first_line(r->err);
      return fail(why.empty() ? std::string("The program for Live sets could not be started.")
                              : fmt::format("The program for Live sets could not be started: {}", why));
    }
    return {};
  }
  return fail("No program on this computer opens Live sets");
}

Status open_url(const std::string& url) {
  // Only a web address goes to the browser; "file:" or "-x" would mean something else to xdg-open.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("not a web address: " + url);
  return process::spawn_detached({"xdg-open", url});
}

Status reveal(const std::string& path) {
  std::string folder = containing_folder(path);
  auto gdbus = process::find_on_path("gdbus");
  if (!gdbus) return process::spawn_detached({"xdg-open", folder});
  // The URI holds only unreserved characters, '/' and '%', so it cannot break out of the
  // quoted GVariant string it is written into.
  std::vector<std::string> argv = {*gdbus,
                                   "call",
                                   "--session",
                                   "--dest",
                                   "org.freedesktop.FileManager1",
                                   "--object-path",
                                   "/org/freedesktop/FileManager1",
                                   "--method",
                                   "org.freedesktop.FileManager1.ShowItems",
                                   fmt::format("['{}']", file_uri(path)),
                                   "''"};
  // The call waits for the file manager's answer; that wait must not hold up the caller.
  std::thread([argv = std::move(argv), folder = std::move(folder)] {
    process::Options opt;
    opt.timeout = std::chrono::seconds(10);
    auto r = process::run(argv, opt);
    if (r && r->exit_code == 0 && !r->timed_out) return;
    if (auto s = process::spawn_detached({"xdg-open", folder}); !s)
      std::fprintf(stderr, "reveal: %s\n", s.error().c_str());
  }).detach();
  return {};
}

}  // namespace keldrin::opener
