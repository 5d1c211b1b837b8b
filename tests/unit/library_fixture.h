#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
