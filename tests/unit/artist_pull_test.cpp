/*
 * Feeds hand-written pull files to artist::ingest_pull and compares its result, its error text and
 * the stored rows with what is expected. The fixture writes each text to one file in a temporary
 * folder and takes the connection lock for the call; it then reads rows back as labelled text, so
 * one comparison covers data, both times and the dirty flag. The tests go from the form of a file,
 * through the rules for settling conflicts, to faults in the database and files that can't be
 * read. Times are milliseconds since 1970, mostly small numbers such as 4000, so that older and
 * newer are easy to see.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "artist/artist.h"
#include "artist/pull_file.h"
#include "core/rfc3339.h"
#include "library_fixture.h"

namespace keldrin {
namespace {
namespace fs = std::filesystem;

class PullTest : public LibraryTest {
 protected:
  // The same file name is used for each text, and truncating keeps the tail of a longer earlier
  // text from staying behind. The file is left in place: reading it here doesn't archive it.
  Result<std::int64_t> ingest(const std::string& text) {
    const fs::path file = dir.path() / "pull-test.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return ingest_path(file);
  }
  // Takes the connection lock itself, while the function under test expects a connection that its
  // caller has already locked.
  Result<std::int64_t> ingest_path(const fs::path& file) {
    auto c = lib->conn.lock();
    return artist::ingest_pull(*c, file);
  }
  // The values are pasted between single quotes, so they must not contain one. An existing key is
  // replaced.
  void meta(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO artist_meta(key, value) VALUES('" + key + "', '" + value + "')");
  }
  std::string meta_of(const std::string& key) {
    return text("SELECT value FROM artist_meta WHERE key='" + key + "'");
  }
  // Every artist row, to show that a refused file wrote nothing.
  std::string tables() {
    return text(
        "SELECT (SELECT group_concat(date || data || local_updated_at || IFNULL(remote_updated_at,'-') || dirty, ';') "
        "FROM artist_days) || '|' || (SELECT group_concat(date || data || IFNULL(remote_updated_at,'-') || dirty, ';') "
        "FROM artist_snapshots) || '|' || (SELECT group_concat(key || '=' || value, ';') FROM artist_meta)");
  }
  // A missing remote time is written as "null", because joining a NULL in SQL would turn the whole
  // text into NULL.
  std::string row(const std::string& table, const std::string& date) {
    return text("SELECT data || ' local ' || local_updated_at || ' remote ' || IFNULL(remote_updated_at, 'null') || "
                "' dirty ' || dirty FROM " + table + " WHERE date='" + date + "'");
  }
};

// A document with its time written the way the companion writes it.
std::string doc(const std::string& id, const std::string& data, std::int64_t at) {
  // Lets the tests give times as plain milliseconds: 4000 becomes four seconds past midnight on 1
  // January 1970, in UTC.
  return R"({"id":")" + id + R"(","data":)" + data + R"(,"updatedAt":")" + rfc3339::format_utc(at) + "\"}";
}

TEST_F(PullTest, ABadFileIsRefusedWholeWithNothingWritten) {
  exec(R"(INSERT INTO artist_days(date, data, local_updated_at, dirty) VALUES('2026-06-01', '{"mine":1}', 7, 1))");
  meta("last_pull_at", "123");
  const std::string good = R"({"id":"2026-06-01","data":{"a":1},"updatedAt":"2026-06-01T10:00:00Z"})";
  std::string deep = "1";
  for (int i = 0; i < 253; ++i) deep = "[" + deep + "]";  // with the file, list, record and fields: 257
  // The groups in order: a key given twice, in the file or in a record; lists, goals, data, ids
  // and times of the wrong type or left out; a record in array form with two or four parts instead
  // of three; text after the end; a file cut short; and whole files of the wrong shape, such as an
  // array of four parts.
  const char* cases[] = {
      R"({"days":[],"days":[]})",
      R"({"config":null,"config":null})",
      R"({"days":[{"id":"2026-06-01","id":"2026-06-02","data":{},"updatedAt":""}]})",
      R"({"days":[{"id":"2026-06-01","data":{},"data":{},"updatedAt":""}]})",
      R"({"days":null})",
      R"({"snapshots":{}})",
      R"({"config":5})",
      R"({"days":[{"id":"2026-06-01","data":[],"updatedAt":""}]})",
      R"({"days":[{"id":"2026-06-01","data":null,"updatedAt":""}]})",
      R"({"days":[{"id":7,"data":{},"updatedAt":""}]})",
      R"({"days":[{"id":"2026-06-01","data":{}}]})",
      R"({"days":[{"id":"2026-06-01","data":{},"updatedAt":null}]})",
      R"({"days":[{"id":"2026-06-01","data":{},"updatedAt":5}]})",
      R"({"days":[["2026-06-01",{}]]})",
      R"({"days":[["2026-06-01",{},"",""]]})",
      R"({"days":[5]})",
      R"({} x)",
      R"({}{})",
      R"({"days":[{"id":"2026-06-01","data":{"a":1)",
      "",
      "[null,[],[],[]]",
      R"("just text")",
  };
  const std::string before = tables();
  // Copied into strings so that texts put together at run time can join the fixed ones.
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  // Good records ahead of the fault are not written either.
  all.push_back(R"({"config":)" + good + R"(,"days":[)" + good + R"(],"days":[]})");
  // The first record is good and the second has an array as its data. One bad record is enough to
  // refuse the file.
  all.push_back(R"({"days":[)" + good + R"(,{"id":"x","data":[],"updatedAt":""}]})");
  all.push_back(R"({"days":[{"id":"2026-06-02","data":{"deep":)" + deep + R"(},"updatedAt":""}]})");
  for (const auto& text : all) {
    auto r = ingest(text);
    ASSERT_FALSE(r) << text;
    // All these faults share the prefix, which sets them apart from encoding faults and database
    // errors.
    EXPECT_TRUE(r.error().starts_with("bad pull file: ")) << r.error();
    EXPECT_EQ(tables(), before) << text;
  }
  // The byte c3 opens a two-byte character, but 28 is an ordinary bracket and can't continue it.
  // This has its own message, without the "bad pull file" prefix.
  auto bad_utf8 = ingest("{\"days\":[{\"id\":\"2026-06-01\",\"data\":{\"a\":\"\xc3\x28\"},\"updatedAt\":\"\"}]}");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), "the file is not valid UTF-8");
  EXPECT_EQ(tables(), before);
}

TEST_F(PullTest, AcceptedShapesAndTheirTimes) {
  // The cases run in order on the same row, so each starts from what the one before left, and the
  // last one expects that row unchanged. Midnight at +02:00 is 22:00 UTC the day before, hence
  // 1780351200000. An empty or unreadable time is stored as 0 and still replaces the newer row.
  // The "date" inside the data stays "no": the row is found by the record's id. In array form the
  // parts are goals, snapshots and days.
  const struct {
    std::string text;
    std::int64_t count;
    const char* day;  // the row of 2026-06-02 afterwards
  } cases[] = {
      {R"({"days":[["2026-06-02",{"a":1},"2026-06-02T00:00:00+02:00"]]})", 1,
       R"({"a":1} local 1780351200000 remote 1780351200000 dirty 0)"},
      {R"({"days":[{"id":"2026-06-02","data":{"b":2},"updatedAt":""}]})", 1, R"({"b":2} local 0 remote 0 dirty 0)"},
      {R"({"days":[{"id":"2026-06-02","data":{"c":1},"updatedAt":"yesterday"}]})", 1, R"({"c":1} local 0 remote 0 dirty 0)"},
      // Unknown keys are skipped, repeats inside a record's fields keep the last, blanks may follow.
      {R"({"extra":1,"extra":2,"days":[{"x":[1],"updatedAt":"2026-06-02T00:00:00.5Z","id":"2026-06-02","data":{"z":1,"z":2,"date":"no"}}]} )"
       "\n\t",
       1, R"({"date":"no","z":2} local 1780358400500 remote 1780358400500 dirty 0)"},
      {R"([null,[],[["2026-06-02",{"d":1},"2026-06-02T00:00:01Z"]]])", 1,
       R"({"d":1} local 1780358401000 remote 1780358401000 dirty 0)"},
      {R"({"config":null,"snapshots":[]})", 0, R"({"d":1} local 1780358401000 remote 1780358401000 dirty 0)"},
  };
  for (const auto& c : cases) {
    auto r = ingest(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.count) << c.text;
    EXPECT_EQ(row("artist_days", "2026-06-02"), c.day) << c.text;
  }
  // A config of null counts as none given, so no time is stored for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_meta WHERE key='config_remote_at'"), 0);
  EXPECT_GT(std::stoll(meta_of("last_pull_at")), 0);

  std::string deep = "1";
  // The file, list, record and data make four levels and these 252 the rest. One bracket more is
  // refused in the test above.
  for (int i = 0; i < 252; ++i) deep = "[" + deep + "]";  // 256 levels in all: as deep as we go
  auto r = ingest(R"({"days":[{"id":"2026-06-03","data":{"deep":)" + deep + R"(},"updatedAt":""}]})");
  ASSERT_TRUE(r) << r.error();
}

TEST_F(PullTest, ConflictRules) {
  // The goal settings.
  meta("config", R"({"a":1})");
  meta("config_dirty", "1");
  meta("config_local_at", "2000");
  auto r = ingest(R"({"config":)" + doc("config", R"({"b":2})", 1000) + "}");
  ASSERT_TRUE(r) << r.error();
  // 1000 is older than our change at 2000, so our goals stay and stay dirty. The document's time
  // is still remembered, as the time last seen from the other side.
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(meta_of("config"), R"({"a":1})");
  EXPECT_EQ(meta_of("config_dirty"), "1");
  EXPECT_EQ(meta_of("config_remote_at"), "1000");
  r = ingest(R"({"config":)" + doc("config", R"({"a":1})", 2000) + "}");  // equal times: the companion's
  ASSERT_TRUE(r) << r.error();
  // Here the count goes up although the text is the same. For days and snapshots, equal data
  // counts as 0.
  EXPECT_EQ(*r, 1) << "taken, even with the same text";
  EXPECT_EQ(meta_of("config_dirty"), "0");
  EXPECT_EQ(meta_of("config_remote_at"), "2000");
  r = ingest(R"({"config":)" + doc("config", R"({"z":{"y":1,"x":2}})", 1500) + "}");
  ASSERT_TRUE(r) << r.error();
  // Our goals are clean by now, so this rests on the remote time alone: 1500 is less than the
  // stored 2000. The stored time doesn't go back either.
  EXPECT_EQ(*r, 0) << "older than the config last read";
  EXPECT_EQ(meta_of("config"), R"({"a":1})");
  EXPECT_EQ(meta_of("config_remote_at"), "2000");

  // Snapshots merge field by field. With our change at 5000 still dirty, a document of 4000 only
  // adds the field we lack and the row stays dirty; one of 6000 wins the shared field and clears
  // the flag. On a clean row the document's fields win even at 4000. The local time stays 5000
  // throughout. Days are replaced whole and take the document's time as their local time; on a
  // dirty day an equal time is enough. The count covers changes to the data, so equal data gives 0
  // even where times or flag move.
  const struct {
    const char* table;
    const char* stored;  // nullptr: no row; else data, local time 5000, remote 100, dirty 1
    bool dirty;
    std::string file;
    std::int64_t count;
    const char* after;
  } cases[] = {
      {"artist_snapshots", R"({"a":1,"b":2})", true, R"({"snapshots":[)" + doc("s", R"({"b":3,"c":4})", 4000) + "]}", 1,
       R"({"a":1,"b":2,"c":4} local 5000 remote 4000 dirty 1)"},
      {"artist_snapshots", R"({"a":1,"b":2})", true, R"({"snapshots":[)" + doc("s", R"({"b":3,"c":4})", 6000) + "]}", 1,
       R"({"a":1,"b":3,"c":4} local 5000 remote 6000 dirty 0)"},
      {"artist_snapshots", R"({"a":1,"b":2})", false, R"({"snapshots":[)" + doc("s", R"({"b":3})", 4000) + "]}", 1,
       R"({"a":1,"b":3} local 5000 remote 4000 dirty 0)"},
      {"artist_snapshots", R"({"a":1})", true, R"({"snapshots":[)" + doc("s", R"({"a":1})", 6000) + "]}", 0,
       R"({"a":1} local 5000 remote 6000 dirty 0)"},
      {"artist_snapshots", "not json", false, R"({"snapshots":[)" + doc("s", R"({"a":1})", 6000) + "]}", 1,
       R"({"a":1} local 5000 remote 6000 dirty 0)"},
      {"artist_snapshots", nullptr, false, R"({"snapshots":[)" + doc("s", R"({"a":1})", 6000) + "," +
                                               doc("s", R"({"b":2})", 7000) + "]}",
       2, R"({"a":1,"b":2} local 6000 remote 7000 dirty 0)"},
      {"artist_days", R"({"mine":1})", true, R"({"days":[)" + doc("s", R"({"theirs":1})", 4000) + "]}", 0,
       R"({"mine":1} local 5000 remote 4000 dirty 1)"},
      {"artist_days", R"({"mine":1})", true, R"({"days":[)" + doc("s", R"({"theirs":1})", 6000) + "]}", 1,
       R"({"theirs":1} local 6000 remote 6000 dirty 0)"},
      {"artist_days", R"({"mine":1})", true, R"({"days":[)" + doc("s", R"({"theirs":1})", 5000) + "]}", 1,
       R"({"theirs":1} local 5000 remote 5000 dirty 0)"},
      {"artist_days", R"({"same":1})", false, R"({"days":[)" + doc("s", R"({"same":1})", 200) + "]}", 0,
       R"({"same":1} local 200 remote 200 dirty 0)"},
      {"artist_days", nullptr, false, R"({"days":[)" + doc("s", R"({"a":1})", 6000) + "," +
                                          doc("s", R"({"b":1})", 7000) + "]}",
       2, R"({"b":1} local 7000 remote 7000 dirty 0)"},
      // The second is older than the first: passed over.
      {"artist_days", nullptr, false, R"({"days":[)" + doc("s", R"({"a":1})", 7000) + "," +
                                          doc("s", R"({"b":1})", 6000) + "]}",
       1, R"({"a":1} local 7000 remote 7000 dirty 0)"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM artist_days; DELETE FROM artist_snapshots");
    // Without a stored row the first document creates it and the second meets what the first has
    // just written. That is how two records for one id in the same file are tested.
    if (c.stored)
      exec(std::string("INSERT INTO ") + c.table + "(date, data, local_updated_at, remote_updated_at, dirty) VALUES('s', '" +
           c.stored + "', 5000, 100, " + (c.dirty ? "1" : "0") + ")");
    r = ingest(c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    EXPECT_EQ(*r, c.count) << c.file;
    EXPECT_EQ(row(c.table, "s"), c.after) << c.file;
  }

  // The guard against older files: a stored remote time of 4000 and a document of 3000.
  for (const char* table : {"artist_days", "artist_snapshots"}) {
    // Turned into a string so that the letters are compared; two plain pointers would be compared
    // by address.
    const std::string key = table == std::string("artist_days") ? "days" : "snapshots";
    exec(std::string("DELETE FROM ") + table);
    exec(std::string("INSERT INTO ") + table +
         "(date, data, local_updated_at, remote_updated_at, dirty) VALUES('g', '{\"kept\":1}', 4000, 4000, 0)");
    // The row is clean, so no change of our own protects it. What holds the document back is that
    // its 3000 is less than the stored remote time of 4000.
    r = ingest("{\"" + key + "\":[" + doc("g", R"({"old":1})", 3000) + "]}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(row(table, "g"), std::string(R"({"kept":1} local 4000 remote 4000 dirty 0)")) << table;
    // Without a valid time there is nothing to compare: the document is handled as usual.
    r = ingest("{\"" + key + R"(":[{"id":"g","data":{"new":1},"updatedAt":""}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 1);
  }
  // Checked after the loop, since each round leaves its row in a table of its own. The day is
  // replaced whole and both its times drop to 0.
  EXPECT_EQ(row("artist_days", "g"), std::string(R"({"new":1} local 0 remote 0 dirty 0)"));
  // The snapshot keeps its old field and its local time of 4000, while the remote time becomes 0.
  EXPECT_EQ(row("artist_snapshots", "g"), std::string(R"({"kept":1,"new":1} local 4000 remote 0 dirty 0)"));
}

TEST_F(PullTest, ADatabaseFaultKeepsWhatWasWrittenBeforeIt) {
  meta("last_pull_at", "123");
  // Refuses the third of the four days, so there is work both before and after the fault.
  exec("CREATE TRIGGER t BEFORE INSERT ON artist_days WHEN NEW.date='2026-01-03' BEGIN SELECT RAISE(ABORT,'x'); END");
  auto r = ingest(R"({"config":)" + doc("config", R"({"goalSPL":7})", 1000) + R"(,"snapshots":[)" +
                  doc("2026-01-01", R"({"releases":3})", 1000) + R"(],"days":[)" + doc("2026-01-01", "{}", 1000) + "," +
                  doc("2026-01-02", "{}", 1000) + "," + doc("2026-01-03", "{}", 1000) + "," +
                  doc("2026-01-04", "{}", 1000) + "]}");
  // The file is well formed, so the error carries the database's message without the prefix for
  // bad files.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("x"), std::string::npos) << r.error();
  EXPECT_FALSE(r.error().starts_with("bad pull file")) << r.error();
  EXPECT_EQ(meta_of("config"), R"({"goalSPL":7})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_snapshots"), 1);
  // The first two days stay, as do the goals and the snapshot: the fault doesn't roll back what
  // came before it. A third row here would mean that the run had gone on to the last day.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_days"), 2);
  // The pull time moves only after a whole file has been taken in, so a partly written one doesn't
  // look like a finished pull.
  EXPECT_EQ(meta_of("last_pull_at"), "123");
}

TEST_F(PullTest, HostileFilesAreRefusedAtOnce) {
  const fs::path fifo = dir.path() / "pull-f.json";
  // A FIFO without a writer would block an ordinary open for reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "pull-z.json";
  // The link leads to a device that yields zeros without end, so the check has to look at the
  // target and not at the link.
  fs::create_symlink("/dev/zero", zero);
  const fs::path sparse = dir.path() / "pull-s.json";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 1 GiB (1 << 30 bytes) without writing data, so the file costs hardly any
    // disk space and still exceeds the limit of 64 MiB.
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [path, why] : {std::pair{fifo, "not a regular file"}, std::pair{zero, "not a regular file"},
                                  std::pair{sparse, "larger than 64 MiB"}}) {
    auto r = ingest_path(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), why) << path;
  }
  // The three together have to take less than two seconds, which leaves no room for reading them
  // first and refusing them later.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A missing file is reported with the system's error number; 2 is "no such file or directory".
  auto missing = ingest_path(dir.path() / "pull-none.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();

  // 100,000 arrays or objects are opened and none is closed. The error names the depth and not the
  // missing end, so the reader has to stop at the limit. Going down one call per level through all
  // of them could use up the stack.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 100'000; ++i) deep += open;
    auto r = ingest(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad pull file: nested deeper than 256 levels");
  }
  // No key was written for any of these files, so a refused pull leaves no pull time behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artist_meta"), 0);
}

}  // namespace
}  // namespace keldrin
