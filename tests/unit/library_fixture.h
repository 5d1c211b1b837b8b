#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "test_util.h"

// A real library file in a fresh folder, with helpers that write rows directly.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = keldrin::Library::open(dir.path() / "data");
    ASSERT_TRUE(l) << l.error();
    lib = *l;
  }

  void exec(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->query_int(sql);
    EXPECT_TRUE(r) << r.error();
    return r ? r->value_or(-1) : -1;
  }
  std::string text(const std::string& sql) {
    auto c = lib->conn.lock();
    auto r = c->query_text(sql);
    EXPECT_TRUE(r) << r.error();
    return r && *r ? **r : std::string("<null>");
  }
  void song(std::int64_t id, const std::string& name, const std::string& extra_cols = "",
            const std::string& extra_vals = "") {
    exec("INSERT INTO songs(id, name, folder, group_key, created_at" + extra_cols + ") VALUES(" +
         std::to_string(id) + ", '" + name + "', '/music/" + name + "', '" + name + "', 1000" + extra_vals +
         ")");
  }
  void set(const std::string& path, std::int64_t song_id, std::int64_t mtime,
           const std::string& info = "NULL", const std::string& parse_error = "NULL") {
    exec(
        "INSERT INTO sets(path, song_id, folder, file_name, group_key, mtime, ctime, size, backups, info, "
        "parse_error, first_seen) VALUES('" +
        path + "', " + std::to_string(song_id) + ", '/music', '" + path.substr(path.rfind('/') + 1) +
        "', 'k', " + std::to_string(mtime) + ", 5, 2048, 1, " + info + ", " + parse_error + ", 0)");
  }

  TempDir dir;
  std::shared_ptr<keldrin::Library> lib;
};

// Programs that stand in for the desktop's opener and file manager: each call appends its
// arguments, one per line, and a closing "--" to a log. PATH holds only these programs.
class FakeDesktop {
 public:
  explicit FakeDesktop(const std::filesystem::path& dir, bool with_gdbus, int gdbus_exit = 0)
      : dir_(dir), log_(dir / "calls.log") {
    std::filesystem::create_directories(dir);
    write("xdg-open", 0);
    if (with_gdbus) write("gdbus", gdbus_exit);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
  }
  ~FakeDesktop() {
    setenv("PATH", old_path_.c_str(), 1);
    if (old_data_dirs_)
      setenv("XDG_DATA_DIRS", old_data_dirs_->c_str(), 1);
    else if (registered_)
      unsetenv("XDG_DATA_DIRS");
  }

  // A type database (xdg-mime) that files sets under `filetype`, with an archive tool for gzip and,
  // when `live` is set, a program registered the way Wine registers one for Live sets; `gio`
  // launches. Only gio's calls are logged: a question opens nothing.
  void register_types(const std::string& filetype, bool live) {
    write("xdg-mime", 0,
          "case \"$1 $2\" in\n"
          "  'query filetype') echo '" + filetype + "' ;;\n"
          "  'query default') case \"$3\" in\n"
          "    application/gzip) echo archiver.desktop ;;\n" +
          (live ? "    application/x-wine-extension-als) echo wine-extension-als.desktop ;;\n" : "") +
          "  esac ;;\n"
          "esac\n");
    write("gio", 0);
    auto apps = dir_ / "share" / "applications";
    std::filesystem::create_directories(apps);
    for (const char* id : {"archiver.desktop", "wine-extension-als.desktop"})
      std::ofstream(apps / id) << "[Desktop Entry]\nType=Application\nName=x\nExec=true %f\n";
    if (const char* d = getenv("XDG_DATA_DIRS")) old_data_dirs_ = d;
    registered_ = true;
    setenv("XDG_DATA_DIRS", (dir_ / "share").c_str(), 1);
  }
  std::filesystem::path desktop_file(const std::string& id) const { return dir_ / "share" / "applications" / id; }

  // The calls logged so far, waiting up to two seconds for `want` of them.
  std::vector<std::vector<std::string>> calls(size_t want) {
    for (int i = 0; i < 200; ++i) {
      auto c = read_calls();
      if (c.size() >= want) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_calls();
  }

 private:
  void write(const std::string& name, int exit_code, const std::string& answer = "") {
    auto p = dir_ / name;
    // One write per call, so calls made at the same moment do not interleave in the log.
    std::ofstream(p)
        << "#!/bin/sh\nr=$(printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done)\n"
           "printf '%s\\n--\\n' \"$r\" >> '"
        << log_.string() << "'\n" << answer << "exit " << exit_code << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::vector<std::string>> read_calls() {
    std::ifstream in(log_);
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> cur;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        cur[0] = std::filesystem::path(cur[0]).filename();
        // Questions to the type database open nothing.
        if (cur[0] != "xdg-mime") out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  std::filesystem::path dir_, log_;
  std::optional<std::string> old_data_dirs_;
  bool registered_ = false;
  std::string old_path_;
};
