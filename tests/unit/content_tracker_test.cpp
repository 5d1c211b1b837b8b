// Reading the tracker spreadsheet exports.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "content/local_time.h"
#include "content/tracker.h"
#include "core/json.h"
#include "core/process.h"
#include "test_util.h"
#include "zone_scope.h"

namespace keldrin {
namespace {

using content::CsvRow;

// Writes small tracker exports to a temporary folder, reads them back with read_csv and checks
// what the other functions make of the rows. The path under test runs from bytes to trimmed rows,
// then to the header row and its map of column names, and from there to single cells read as
// numbers, flags, songs and dates. A missing cell and an empty one are kept apart throughout, as
// some columns treat them differently. The last tests cover very large input and compare the
// reader with Python's csv module.
std::string write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  auto p = (dir / name).string();
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// read_csv returns either the rows or an error text. An error is recorded as a test failure and
// gives no rows, so the caller can go on without a check of its own.
std::vector<CsvRow> rows_of(const std::string& path) {
  auto r = content::read_csv(path);
  if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
  return std::holds_alternative<std::vector<CsvRow>>(r) ? std::get<std::vector<CsvRow>>(r) : std::vector<CsvRow>{};
}

TEST(ContentTracker, ReadsRowsAndFindsTheHeader) {
  TempDir dir;
  std::string row16;
  // Fifteen title rows push the real header to row 16, one past the rows that are searched, so it
  // must not be found.
  for (int i = 0; i < 15; ++i) row16 += "title\n";
  row16 += "date,caption\n3/1,x\n";
  struct Case {
    const char* name;
    std::string bytes;
    // Index into the rows that were read, not a line number. In "title and blank" the header is on
    // the third line but has index 1, because the blank line gives no row.
    std::optional<std::size_t> header_row;
    std::vector<CsvRow> rows;  // compared when not empty
  };
  // A line of nothing but commas is a row of empty cells, unlike a blank line. Invalid UTF-8 drops
  // its whole row and leaves the next intact. A quote in the middle of an unquoted cell is an
  // ordinary character.
  const std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF" "Date,Caption\n3/1,hi\n", 0, {{"Date", "Caption"}, {"3/1", "hi"}}},
      {"title and blank", "My tracker,,\n\n date ,caption\n", 1, {{"My tracker", "", ""}, {"date", "caption"}}},
      {"row 16", row16, std::nullopt, {}},
      {"case and blanks", "DATE,Caption \n", 0, {{"DATE", "Caption"}}},
      {"quotes", "date,caption\n\"a, b\",\"line\nbreak\"\n\"say \"\"hi\"\"\",x\"y\n", 0,
       {{"date", "caption"}, {"a, b", "line\nbreak"}, {"say \"hi\"", "x\"y"}}},
      {"cr only", "date,caption\r1/2,a\r\r3/4,b", 0, {{"date", "caption"}, {"1/2", "a"}, {"3/4", "b"}}},
      {"crlf and empty cells", "date,caption\r\n,,,\r\n", 0, {{"date", "caption"}, {"", "", "", ""}}},
      {"bad utf-8 row left out", "date,caption\n1/2,\xFF\n3/4,b\n", 0, {{"date", "caption"}, {"3/4", "b"}}},
      {"formulas stay text", "date,caption\n=HYPERLINK(\"x\"),+cmd|' /C calc'!A0\n@SUM(1),\n", 0,
       {{"date", "caption"}, {"=HYPERLINK(\"x\")", "+cmd|' /C calc'!A0"}, {"@SUM(1)", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = rows_of(write(dir, "f.csv", c.bytes));
    auto h = content::header(rows, "date", "caption");
    ASSERT_EQ(h.has_value(), c.header_row.has_value());
    if (h) {
      EXPECT_EQ(h->first, *c.header_row);
    }
    if (!c.rows.empty()) {
      EXPECT_EQ(rows, c.rows);
    }
  }
}

TEST(ContentTracker, HeaderMapAndCellsOfShortRows) {
  // Six columns but four cells, as when an export cuts off trailing empty cells. The two Views
  // columns differ only in case and so share one key.
  std::vector<CsvRow> rows = {{"Date", "Views", "Caption", "VIEWS", "Winner?", "Shared to feed?"}, {"3/1", "1", "c", "2,500"}};
  auto h = content::header(rows, "date", "caption");
  ASSERT_TRUE(h);
  const auto& map = h->second;
  EXPECT_EQ(map.at("views"), 3u);  // the right-hand one
  EXPECT_EQ(content::num(*content::cell(rows[1], map, "views")), 2500.0);
  // The row stops before the flags: absent cells.
  EXPECT_FALSE(content::cell(rows[1], map, "winner?"));
  // The two flags have opposite defaults: an absent cell means no winner, but it does mean shared
  // to the feed.
  EXPECT_FALSE(content::winner_flag(content::cell(rows[1], map, "winner?")));
  EXPECT_TRUE(content::feed_flag(content::cell(rows[1], map, "shared to feed?")));
  EXPECT_FALSE(content::cell(rows[1], map, "nope"));
  // The song: the first song column the row reaches, even an empty one.
  const std::vector<std::tuple<CsvRow, CsvRow, std::string>> songs = {
      {{"Date", "Caption", "Song", "Sound / Song"}, {"3/1", "c", "a", "b"}, "b"},
      {{"Date", "Caption", "Song", "Sound / Song"}, {"3/1", "c", "a"}, "a"},
      {{"Date", "Caption", "Sound", "Song"}, {"3/1", "c", "", "a"}, ""},
      {{"Date", "Caption"}, {"3/1", "c", "x"}, ""},
  };
  for (const auto& [head, row, want] : songs) {
    auto hm = content::header({head}, "date", "caption");
    ASSERT_TRUE(hm);
    EXPECT_EQ(content::song_text(row, hm->second), want);
  }
  // A K suffix is dropped, not multiplied out, so "1.2K" gives 1.2. Column 9 lies beyond the row
  // and gives no value instead of reading past its end.
  auto stats = content::row_stats({"3/1", "1.2K", "", "n/a"}, {{"views", 1}, {"likes", 2}, {"comments", 3}, {"saves", 9}});
  EXPECT_EQ(stats.views, 1.2);
  EXPECT_EQ(stats.likes, std::nullopt);
  EXPECT_EQ(stats.comments, std::nullopt);
  EXPECT_EQ(stats.saves, std::nullopt);
  // Full Unicode lower case.
  EXPECT_TRUE(content::header({{"ÉTAT", "Caption"}}, "état", "caption"));
}

TEST(ContentTracker, NumbersAndFlags) {
  // Commas and letters are dropped, and what is left must form a single number: "12.5s" gives
  // 12.5, while "1.2.3" and "1-2" give nothing.
  const std::vector<std::pair<const char*, std::optional<double>>> nums = {
      {"1,234", 1234}, {"12.5s", 12.5}, {"1.2K", 1.2}, {"-", std::nullopt}, {"1.2.3", std::nullopt},
      {"n/a", std::nullopt}, {"", std::nullopt}, {"-7", -7}, {"1-2", std::nullopt}};
  for (const auto& [t, want] : nums) EXPECT_EQ(content::num(t), want) << t;
  // Only the word false, in any case, turns the feed flag off; any other text, even "no", leaves
  // it on.
  for (const char* t : {"false", "FALSE", "False"}) EXPECT_FALSE(content::feed_flag(std::string_view(t))) << t;
  for (const char* t : {"", "no", "falsey", "true"}) EXPECT_TRUE(content::feed_flag(std::string_view(t))) << t;
  // "winner" may stand anywhere in the cell, but "yes" has to be the whole cell: "yes!" does not
  // count.
  for (const char* t : {"WINNER", "a winner!", "Yes", "TRUE", "\u2705"}) EXPECT_TRUE(content::winner_flag(std::string_view(t))) << t;
  for (const char* t : {"", "no", "yes!", "x"}) EXPECT_FALSE(content::winner_flag(std::string_view(t))) << t;
}

TEST(ContentTracker, ShortDates) {
  using D = absl::CivilDay;
  const D ref(2026, 3, 12);
  struct Case {
    const char* text;
    D ref;
    std::optional<D> want;
  };
  // A date without a year is the latest one no more than a day after the reference. From 12 March
  // 2026, 3/13 is still 2026 but 3/14 falls back to 2025. An unusable year, such as x or 2^32, is
  // treated as absent. 2/29 seen from January 2028 would fall back to 2027, which has no such day,
  // so there is no result.
  const std::vector<Case> cases = {
      {"3/14", ref, D(2025, 3, 14)},
      {"3/14", D(2026, 3, 13), D(2026, 3, 14)},
      {"3/13", ref, D(2026, 3, 13)},
      {"3/14/25", ref, D(2025, 3, 14)},
      {"3/14/1999", ref, D(1999, 3, 14)},
      {"3/14/x", ref, D(2025, 3, 14)},
      {" 3 / 14 ", ref, D(2025, 3, 14)},
      {"+3/+14", ref, D(2025, 3, 14)},
      {"14", ref, std::nullopt},
      {"13/1", ref, std::nullopt},
      {"3/x", ref, std::nullopt},
      {"-3/14", ref, std::nullopt},
      {"", ref, std::nullopt},
      {"2024-03-14", ref, std::nullopt},
      {"2/30/2024", ref, std::nullopt},
      {"2/29", D(2028, 1, 10), std::nullopt},
      {"2/29", D(2028, 3, 1), D(2028, 2, 29)},
      {"1/1/4294967296", ref, D(2026, 1, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(content::infer_date(c.text, c.ref), c.want) << c.text;
}

TEST(ContentTracker, PostTimesAndSheetTimes) {
  using D = absl::CivilDay;
  const char* ny = "America/New_York";
  // Expected instants come from local_to_utc_ms, so an error there can show up in this test too.
  auto at = [&](const char* local) { return content::local_to_utc_ms(local, ny); };
  struct Case {
    std::optional<std::string> cell;
    D day;
    bool posted;
    std::optional<std::int64_t> want;
  };
  // The year comes from the row's day: 12/30 seen from 2 January 2025 is in 2024. 12:30 pm stays
  // 12:30 and 12:10 AM becomes 00:10. A time that can't be read, such as 13:05 pm, still marks the
  // post as posted but gives no instant. Only "no", "false", an empty cell and an absent one mean
  // not posted.
  const std::vector<Case> cases = {
      {"3/14 6:05 pm", D(2026, 3, 10), true, at("2026-03-14T18:05")},
      {"12/30 9:00 am", D(2025, 1, 2), true, at("2024-12-30T09:00")},
      {"3/14 12:30 pm", D(2026, 3, 10), true, at("2026-03-14T12:30")},
      {"3/14 12:10 AM", D(2026, 3, 10), true, at("2026-03-14T00:10")},
      {"posted 3/14  1:05pm ok", D(2026, 3, 10), true, at("2026-03-14T13:05")},
      {"3/8 2:30 am", D(2026, 3, 1), true, 1772955000000},
      {"3/14 13:05 pm", D(2026, 3, 10), true, std::nullopt},
      {"3/14 6:60 pm", D(2026, 3, 10), true, std::nullopt},
      {"posted", D(2026, 3, 10), true, std::nullopt},
      {"No", D(2026, 3, 10), false, std::nullopt},
      {"FALSE", D(2026, 3, 10), false, std::nullopt},
      {"", D(2026, 3, 10), false, std::nullopt},
      {std::nullopt, D(2026, 3, 10), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = content::post_time(c.cell ? std::optional<std::string_view>(*c.cell) : std::nullopt, c.day, ny);
    EXPECT_EQ(p.posted, c.posted) << c.cell.value_or("(absent)");
    EXPECT_EQ(p.at, c.want) << c.cell.value_or("(absent)");
  }
  EXPECT_EQ(content::local_noon(D(2026, 3, 14), ny), at("2026-03-14T12:00"));
  // Sheet times are Pacific whatever the process zone is.
  for (const char* tz : {"America/New_York", "Asia/Tokyo", "UTC"}) {
    testing::ZoneScope scope(tz);
    // 18:05 Pacific in March is seven hours behind UTC, so this is 01:05 UTC on the 15th. The
    // slash format of the other columns is refused here.
    EXPECT_EQ(content::sheet_time("2024-03-14 18:05:00"), 1710464700000) << tz;
    EXPECT_EQ(content::sheet_time("3/14/2024 6:05 PM"), std::nullopt) << tz;
  }
}

TEST(ContentTrackerHostile, SizeLimitLargeCellsAndWideRows) {
  TempDir dir;
  {
    auto big = (dir / "big.csv").string();
    // Seeks to the last byte and writes just that one, which makes a 40 MB file without producing
    // its content. The stream closes at the end of the statement, so the size is final before the
    // read.
    std::ofstream(big, std::ios::binary).seekp((40 << 20) - 1) << 'x';
    auto r = content::read_csv(big);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), big + ": the file is larger than 32 MB, too big for a tracker export");
  }
  {
    // One quoted cell of 30 MB, below the size limit. The three extra bytes are the two quotes and
    // the line end, which is why the cell is three bytes shorter than the file.
    std::string bytes((30 << 20) + 3, 'a');
    bytes.front() = '"';
    bytes[bytes.size() - 2] = '"';
    bytes.back() = '\n';
    auto path = write(dir, "cell.csv", bytes);
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = rows_of(path);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].size(), bytes.size() - 3);
    // Generous for the sanitized debug build; the release reader takes well under a second.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  {
    std::string wide;
    // The row ends without a line break, so the last cell must be taken at the end of the file.
    for (int i = 0; i < 1'000'000; ++i) wide += i ? ",c" : "c";
    auto rows = rows_of(write(dir, "wide.csv", wide));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 1'000'000u);
    EXPECT_FALSE(content::header(rows, "date", "caption"));
  }
  auto missing = (dir / "none.csv").string();
  auto r = content::read_csv(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), missing + ": No such file or directory");
}

// Python's csv module, as a test tool only: generated files read by both give the same rows
// (its empty rows of blank lines dropped, cells trimmed).
TEST(ContentTracker, AgreesWithPythonsCsvReader) {
  TempDir dir;
  // The fixed seed makes every run write the same files. About 40% of the cells are quoted, with
  // inner quotes doubled and sometimes a line break or comma inside. The rest are bare, half of
  // them allowed a stray quote, but only after an x, so it can't be taken for an opening one. Some
  // files start with a byte order mark, and some lose their final line ends.
  const char* script = R"PY(
import csv, json, os, random, sys
out, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(90)
atoms = ['a', 'b', 'Zeile', 'ñ', '日本', 'ي', '🎧', ' ', '\t', '\u3000', '\u00a0', '1,5', 'x"y', '=SUM(1)']
ends = ['\n', '\r', '\r\n']
def cell():
    r = rnd.random()
    text = ''.join(rnd.choice(atoms) for _ in range(rnd.randint(0, 4)))
    if r < 0.4:
        inner = text + rnd.choice(['', '\n', '\r\n', '\r', ',', '""']) + text
        return '"' + inner.replace('"', '""') + '"'
    return text.replace('"', '').replace(',', '') if r < 0.8 else text.replace(',', '')
result = []
for i in range(n):
    lines = []
    for _ in range(rnd.randint(0, 8)):
        lines.append(','.join(cell() for _ in range(rnd.randint(1, 6))) + rnd.choice(ends))
        if rnd.random() < 0.1:
            lines.append(rnd.choice(ends))
    body = ''.join(lines)
    if rnd.random() < 0.3:
        body = body.rstrip('\r\n')
    path = os.path.join(out, f'{i}.csv')
    with open(path, 'w', encoding='utf-8', newline='') as f:
        f.write(('\ufeff' if rnd.random() < 0.2 else '') + body)
    with open(path, encoding='utf-8-sig', newline='') as f:
        rows = [[c.strip() for c in row] for row in csv.reader(f) if row]
    result.append({'path': path, 'rows': rows})
print(json.dumps(result))
)PY";
  auto r = process::run({"python3", "-c", script, dir.path().string(), "500"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  auto all = parse_json(r->out);
  ASSERT_TRUE(all && all->is_array());
  ASSERT_EQ(all->size(), 500u);
  int differ = 0;
  for (const auto& f : *all) {
    const auto path = f["path"].get<std::string>();
    const auto want = f["rows"].get<std::vector<CsvRow>>();
    auto got = rows_of(path);
    // Every differing file is counted, but only the first three are printed. The count is raised
    // only when the rows differ, because && stops before it otherwise.
    if (got != want && differ++ < 3) ADD_FAILURE() << path << ": " << Json(got).dump() << " vs " << Json(want).dump();
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace keldrin
