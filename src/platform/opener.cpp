#include "platform/opener.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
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
