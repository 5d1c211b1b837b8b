/*
 * Exercises the core helpers against the real system: child processes are started and judged by
 * their captured output, files are written to a temporary folder, and days are computed in a set
 * time zone. The tests share no fixture, so each builds the state it needs. The day test changes
 * the time zone of the whole process, which is why it unsets it again at its end.
 */
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "core/clock.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/pool.h"
#include "core/process.h"
#include "test_util.h"

using namespace keldrin;
using namespace std::chrono_literals;

TEST(Process, CapturesBothOutputsExitCodeAndInput) {
  auto r = process::run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = std::string("hello")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 3,000,000 bytes are far more than a pipe holds, so the child blocks unless both pipes are
  // drained together. Reading one stream to its end before the other would hang here.
  auto r = process::run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Process, TimeOutKillsAndReapsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = process::run({"sleep", "30"}, {.timeout = 200ms, .input = {}});
  // A timeout is still a successful result with timed_out set; it is not reported as an error.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for one not yet reaped. Only
  // -1 means that no child exists.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
}

TEST(Process, MissingProgramAndShellTextAreNotRun) {
  EXPECT_FALSE(process::run({"/no/such/program"}));
  // An argument is never read by a shell.
  auto r = process::run({"echo", "$(id); rm -rf /"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id); rm -rf /\n");
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto p = dir / "keldrin.json";
  ASSERT_TRUE(write_file_atomic(p, "first"));
  // The length 7 is needed because the text holds a zero byte: built from the bare literal, the
  // string would end after "s".
  ASSERT_TRUE(write_file_atomic(p, std::string("s\0econd", 7)));
  EXPECT_EQ(*read_file(p), std::string("s\0econd", 7));
  EXPECT_FALSE(std::filesystem::exists(dir / "keldrin.json.tmp"));
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x.json", "x"));
  EXPECT_FALSE(read_file(dir / "missing.json"));
}

TEST(Days, LocalKeysWeeksAndArithmetic) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2024-03-31 00:30 local (23:30 UTC the day before), the night clocks go forward.
  const int64_t ms = 1711841400000;
  EXPECT_EQ(day::local_key(ms), "2024-03-31");
  // The instant is 1,800,000 ms past this value, the 30 minutes since local midnight.
  EXPECT_EQ(day::local_midnight(ms), 1711839600000);
  EXPECT_EQ(day::week_start_key(ms), "2024-03-25");  // a Sunday belongs to the week of Monday the 25th
  EXPECT_EQ(day::week_start_key(1711324800000), "2024-03-25");  // Monday itself
  // 2024 is a leap year, so the 29th lies between the two dates.
  EXPECT_EQ(day::days_between("2024-02-28", "2024-03-01"), 2);
  EXPECT_EQ(day::add_days("2024-12-31", 1), "2025-01-01");
  struct {
    const char* key;
    bool ok;
  } cases[] = {{"2025-02-28", true}, {"2025-02-30", false}, {"2025/06/01", false}, {"2025-6-1", false}, {"", false}};
  for (auto c : cases) EXPECT_EQ(day::valid_key(c.key), c.ok) << c.key;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Json, DynamicMapsSortAndRecordsKeepOrder) {
  Json dyn;
  dyn["b"] = 1;
  dyn["a"] = 2;
  OJson rec;
  rec["b"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(dump(dyn), R"({"a":2,"b":1})");
  EXPECT_EQ(dump(rec), R"({"b":1,"a":2})");
  EXPECT_FALSE(parse_json("{nope"));
  EXPECT_EQ(dump(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");  // bad UTF-8 never throws
}

TEST(Json, WrittenTextsAndIntegersMatchDump) {
  const std::string texts[] = {"", "plain", "quote \" and \\ back", "tab\tnew\nline", std::string("nul\0x", 5),
                               "\x1f\x7f", "Café ☕ 日本", "bad \xff\xfe UTF-8", "half \xe2\x82"};
  for (const auto& t : texts) {
    std::string out;
    append_json_string(out, t);
    EXPECT_EQ(out, dump(Json(t))) << t;
  }
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    append_json_int(out, v);
    EXPECT_EQ(out, dump(Json(v)));
  }
  std::string obj;
  JsonFields(obj)
      .text("t", "a")
      .opt_text("o", std::nullopt)
      .integer("i", 3)
      .opt_integer("oi", 4)
      .number("n", 0.5)
      .opt_number("on", std::nullopt)
      .boolean("b", false)
      .texts("l", {"x", "y"})
      .close();
  EXPECT_EQ(obj, R"({"t":"a","o":null,"i":3,"oi":4,"n":0.5,"on":null,"b":false,"l":["x","y"]})");
  std::string empty;
  JsonFields(empty).close();
  EXPECT_EQ(empty, "{}");
}

TEST(Pool, RunsEveryJobAndSurvivesAFault) {
  // Declared outside the pool's scope because the jobs hold a reference to it. Leaving that scope
  // destroys the pool, and the count of 100 right after requires the destructor to finish the
  // queued jobs first.
  std::atomic<int> done{0};
  {
    ThreadPool pool(4);
    pool.submit([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 100; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done, 100);
}
