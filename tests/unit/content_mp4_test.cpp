// The movie-header reader on box files written here, on files ffmpeg makes, and on things that
// are no video at all (a FIFO, a 1 TB hole, text).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "content/mp4.h"
#include "core/process.h"
#include "test_util.h"

namespace keldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the four bytes from the last to the first, so the lowest byte of v ends up last: 600 is
// 0x258 and becomes 00 00 02 58. Bits above the 32nd are dropped without notice.
std::string be32(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}
// The high half goes first, as box files store numbers big-endian; be32 would cut the high half
// off, hence the shift.
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffff); }

// A box with its true size, or with the size field given.
std::string box(const std::string& type, const std::string& payload, std::optional<std::uint64_t> size = {}) {
  // The 8 counts the size field and the type, so type must be exactly four characters. A given
  // size changes the field alone: the bytes that follow stay the same, which is how the cases
  // below make boxes that lie about their length.
  return be32(size.value_or(8 + payload.size())) + type + payload;
}
// Version byte, three flag bytes, two 32-bit times, then timescale at payload offset 12 and
// duration at 16. The version can be set apart from the layout, to show what a reader makes of an
// unknown one.
std::string mvhd0(std::uint64_t timescale, std::uint64_t duration, int version = 0) {
  return box("mvhd", std::string(1, static_cast<char>(version)) + std::string(3, '\0') + be32(0) + be32(0) +
                         be32(timescale) + be32(duration) + std::string(80, '\0'));
}
std::string mvhd1(std::uint64_t timescale, std::uint64_t duration) {
  // The length 4 is needed: without it the string would end at the first zero byte. Version 1
  // widens the two times and the duration to 64 bits but not the timescale, which moves to offset
  // 20 with the duration at 24.
  return box("mvhd", std::string("\1\0\0\0", 4) + be64(0) + be64(0) + be32(timescale) + be64(duration) +
                         std::string(80, '\0'));
}
// The explicit 20 keeps the zero bytes inside the literal; with its header the box is 28 bytes
// long.
const std::string kFtyp = box("ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20));

TEST(Mp4Duration, BoxFiles) {
  TempDir dir;
  const std::string mdat = box("mdat", std::string(100, '\x55'));
  struct Case {
    const char* name;
    std::string bytes;
    // An empty optional means the reader must answer that it found no duration.
    std::optional<double> want;
  };
  const Case cases[] = {
      {"version 0, 600/9000", kFtyp + mdat + box("moov", mvhd0(600, 9000)), 15.0},
      {"600/1001 rounds to one decimal", kFtyp + box("moov", mvhd0(600, 1001)) + mdat, 1.7},
      {"1000/2250: the half goes up", kFtyp + box("moov", mvhd0(1000, 2250)), 2.3},
      {"version 1, 90000/5,400,000", kFtyp + box("moov", mvhd1(90000, 5'400'000)), 60.0},
      {"version 1, a duration past 32 bits", box("moov", mvhd1(1000, 5'000'000'000)), 5'000'000.0},
      {"another version reads as version 0", box("moov", mvhd0(600, 9000, 7)), 15.0},
      {"timescale 0", box("moov", mvhd0(0, 9000)), std::nullopt},
      {"moov of size 0 runs to the end", kFtyp + mdat + box("moov", mvhd0(600, 9000), 0), 15.0},
      {"mvhd after another box in moov", box("moov", box("udta", "xyz") + mvhd0(600, 1200)), 2.0},
      {"mvhd only deeper in moov", box("moov", box("trak", mvhd0(600, 9000))), std::nullopt},
      {"mvhd cut short", box("moov", box("mvhd", std::string(12, '\0'))), std::nullopt},
      {"no moov", kFtyp + mdat, std::nullopt},
      {"64-bit size 15 ends the walk", be32(1) + "free" + be64(15) + box("moov", mvhd0(600, 9000)), std::nullopt},
      {"64-bit size 8 ends the walk", be32(1) + "free" + be64(8) + box("moov", mvhd0(600, 9000)), std::nullopt},
      {"64-bit size past the largest offset", kFtyp + be32(1) + "free" + be64(~0ULL) + box("moov", mvhd0(600, 9000)),
       std::nullopt},
      {"empty file", "", std::nullopt},
      {"text file", "Just some notes about the video.\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path p = dir / "v.mp4";
    // The unnamed stream closes at the end of this statement, so the bytes are on file before the
    // reader opens it. Truncating keeps the tail of a longer earlier case out of a shorter one.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(content::mp4_duration(p.string()), c.want) << c.name;
  }
  // Sizes below a header's 8 bytes (1 and 0 have their own meaning) end the walk.
  for (int size = 2; size <= 7; ++size) {
    // The box really is 8 bytes long and a valid one-second moov follows it. A reader that stepped
    // on by 8 would answer 1.0, so no answer proves the walk stopped.
    std::ofstream(dir / "v.mp4", std::ios::binary | std::ios::trunc) << box("free", "", size) + box("moov", mvhd0(1, 1));
    EXPECT_EQ(content::mp4_duration((dir / "v.mp4").string()), std::nullopt) << "size " << size;
  }
  EXPECT_EQ(content::mp4_duration((dir / "missing.mp4").string()), std::nullopt);
  EXPECT_EQ(content::mp4_duration(dir.path().string()), std::nullopt) << "a folder";
}

// Past a media box of more than 4 GiB with a 64-bit size: the walk seeks over the hole.
TEST(Mp4Duration, MoovAfterAHugeMediaBox) {
  TempDir dir;
  fs::path p = dir / "big.mov";
  // 5 GiB of media plus 16 bytes of header: size field, type and the 64-bit size, which counts its
  // own header.
  const std::uint64_t mdat_size = (std::uint64_t{5} << 30) + 16;
  std::string head = kFtyp + be32(1) + "mdat" + be64(mdat_size);
  std::string moov = box("moov", mvhd0(600, 9000));
  // Only the two ends are written, by offset, so the file is sparse and takes little disk space.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The first byte after the media box: 28 for ftyp plus the whole declared size.
  const off_t at = static_cast<off_t>(kFtyp.size() + mdat_size);
  ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), at), static_cast<ssize_t>(moov.size()));
  ::close(fd);
  EXPECT_EQ(content::mp4_duration(p.string()), 15.0);
}

// Neither a FIFO with no writer nor a 1 TB file of zeros holds the caller.
TEST(Mp4Duration, NoVideoAnswersAtOnce) {
  TempDir dir;
  fs::path fifo = dir / "pipe.mp4", hole = dir / "hole.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(hole).close();
  // Growing a file by truncate makes it read as zeros without storing them.
  ASSERT_EQ(::truncate(hole.c_str(), std::int64_t{1} << 40), 0);
  for (const fs::path& p : {fifo, hole}) {
    auto started = std::chrono::steady_clock::now();
    // A thread of its own, because opening a FIFO to read blocks until a writer comes. The launch
    // policy matters: a deferred call would never become ready in wait_for.
    auto answer = std::async(std::launch::async, [p] { return content::mp4_duration(p.string()); });
    if (answer.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << p << " held the caller";
      // Let a reader that waits for a writer go, so the test ends.
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      // The open fails when nobody is reading the FIFO, as a non-blocking writer needs a reader;
      // then there is nothing to close.
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ(answer.get(), std::nullopt) << p;
    // Stricter than the two-second wait above, which only decides whether a stuck reader must be
    // released.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << p;
  }
}

// Files ffmpeg writes, with the movie box last (its default) and first.
TEST(Mp4Duration, FfmpegFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  for (const Case& c : {Case{"x.mp4", {}}, Case{"y.mov", {"-movflags", "+faststart"}}}) {
    // The picture comes from ffmpeg's own test source, so no sample file is needed; 2.5 seconds
    // survives rounding to one decimal unchanged.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=2.5:s=64x48", "-t", "2.5"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back((dir / c.name).string());
    auto r = process::run(argv);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
    EXPECT_EQ(content::mp4_duration((dir / c.name).string()), 2.5) << c.name;
  }
}

}  // namespace
}  // namespace keldrin
