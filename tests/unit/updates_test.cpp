/*
 * Exercises self-updating from the parsing of versions, dates and signatures up to the exchange of
 * an installed bundle and the restart. Most tests build a small bundle in a temporary folder, pack
 * and sign a release, serve it from a loopback feed and call the update functions directly. The
 * updater's settings are shared by the whole process: Installed sets them and clears them again,
 * so two of these objects must not overlap, and tests that adjust one setting start from the
 * current ones. Refusals are proved by comparing a snapshot of the folder tree before and after
 * the attempt.
 */
#include "shell/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "als_fixture.h"
#include "core/base64.h"
#include "core/fileio.h"
#include "core/http.h"
#include "core/process.h"
#include "fakes/update_feed.h"
#include "platform/swap.h"
#include "shell/commands.h"
#include "shell/minisign.h"
#include "test_app.h"
#include "test_util.h"

using namespace keldrin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::tar_dir, fakes::tar_file, fakes::tar_symlink, fakes::tar_hardlink, fakes::tar_device;
using fakes::TarEntry;

namespace {

// Every path below `root` with its type, permission bits and content or link target.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Sorted by relative path, so two snapshots compare equal whatever order the directory iterator
  // gives.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Describes a link itself rather than its target, so a link that was replaced by a copy of its
    // target shows up as a difference.
    auto st = e.symlink_status();
    auto rel = e.path().lexically_relative(root).string();
    // Decimal, not octal: 0755 appears as 493 and 0644 as 420 in the expected trees.
    auto mode = std::to_string(static_cast<int>(st.permissions()));
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir " + mode;
    } else {
      out[rel] = "file " + mode + " " + *read_file(e.path());
    }
  }
  return out;
}

// An installed application: <root>/Varnel OS/Contents/bin/keldrin, and a folder beside it.
struct Installed {
  // Must stay the first member, because the initialisers of bundle and exe build on it.
  TempDir dir;
  fs::path bundle = dir / "Varnel OS";
  fs::path exe = bundle / "Contents" / "bin" / "keldrin";
  // The restart hook appends here instead of replacing the process, so a test can count restarts
  // and see which program they name.
  std::vector<fs::path> restarts;

  Installed() {
    fs::create_directories(exe.parent_path());
    fs::create_directories(bundle / "Contents" / "share");
    // This folder is what the escaping archive entries aim at: from Contents, two steps up and
    // then outside/keep leads here. A changed "keep" would show that an install wrote beyond its
    // bundle.
    fs::create_directories(dir / "outside");
    EXPECT_TRUE(write_file_atomic(exe, "#!/bin/sh\necho old\n"));
    fs::permissions(exe, fs::perms(0755));
    EXPECT_TRUE(write_file_atomic(bundle / "Contents" / "share" / "notes", "old notes"));
    EXPECT_TRUE(write_file_atomic(dir / "outside" / "keep", "keep"));
    updates::Settings s;
    s.executable = exe;
    // The hook holds a pointer to this object, so the object must not be copied or moved while it
    // is configured; the destructor's empty settings drop the hook again.
    s.restart = [this](const fs::path& p) -> Status {
      restarts.push_back(p);
      return {};
    };
    updates::configure(s);
  }
  ~Installed() { updates::configure({}); }
  void use_feed(const fakes::FeedServer& feed, const std::string& pubkey) {
    // configure takes a complete Settings value. Starting from the current one keeps the
    // executable and the restart hook set by the constructor.
    auto s = updates::settings();
    s.feed.endpoint = feed.manifest_url();
    s.feed.pubkey = pubkey;
    s.feed.allow_http = true;  // the loopback feed has no TLS
    updates::configure(s);
  }
};

// The release 0.12.0 as packed: a top folder named unlike the installed bundle.
std::vector<TarEntry> release_entries() {
  // There are no entries for bin, lib and share themselves, so the installer has to create these
  // parents. The hard link names its target by the full archive path, top folder included, while
  // the symbolic link's target is relative to its own folder.
  return {
      tar_dir("varnel-os-0.12.0/"),
      tar_dir("varnel-os-0.12.0/Contents/"),
      tar_file("varnel-os-0.12.0/Contents/bin/keldrin", "#!/bin/sh\necho new\n", 0755),
      tar_file("varnel-os-0.12.0/Contents/lib/libvarnel.so.1", "ELF", 0644),
      tar_symlink("varnel-os-0.12.0/Contents/lib/libvarnel.so", "libvarnel.so.1"),
      tar_file("varnel-os-0.12.0/Contents/share/notes", "new notes", 0644),
      tar_hardlink("varnel-os-0.12.0/Contents/share/licence", "varnel-os-0.12.0/Contents/share/notes"),
  };
}

// An installed application that reads a loopback feed signed by its own key, with the 0.12.0
// release packed and ready to serve.
class UpdateFeed : public ::testing::Test {
 protected:
  // Runs after all members below are built, so feed and signer can be used here. The signer's
  // folder lies in app.dir, which is why app is declared before it.
  UpdateFeed() { app.use_feed(feed, signer.pubkey_config()); }
  Installed app;
  fakes::FeedServer feed;
  fakes::Signer signer{app.dir / "keys"};
  std::string archive = fakes::make_tar_gz(release_entries());
};

// Bytes that gzip cannot shrink.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // The start value is fixed, so each run gets the same bytes. It must not be zero: the shifts and
  // XORs below would then yield zero for ever.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Works on its own copy. XOR with 1 is certain to change the byte, so the result differs from the
// input; the position has to lie inside the string.
std::string flip_byte(std::string s, size_t at) {
  s[at] ^= 0x01;
  return s;
}

}  // namespace

// Numeric parts compare as numbers, so 0.11.10 is above 0.11.9 and beta.2 below beta.11. A
// pre-release sorts below its release, and build metadata after "+" does not count. A missing
// part, a leading "v" or a leading zero makes the text no version at all, which gives no order
// rather than a guess.
TEST(Updates, VersionOrderFollowsSemanticVersioning) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"0.11.7", "0.11.7", 0},
      {"0.12.0", "0.11.7", 1},
      {"0.11.10", "0.11.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"0.12", "0.11.7", std::nullopt},
      {"v0.12.0", "0.11.7", std::nullopt},
      {"01.0.0", "0.11.7", std::nullopt},
      {"0.12.0-", "0.11.7", std::nullopt},
      {"0.12.0-01", "0.11.7", std::nullopt},
      {"", "0.11.7", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto got = updates::compare_versions(c.a, c.b);
    EXPECT_EQ(got.has_value(), c.order.has_value());
    if (got && c.order) {
      // Reduced to -1, 0 or 1, since only the sign of the comparison is of interest.
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.order);
    }
  }
}

// The display form drops the hour's leading zero, trims trailing zeros of the fraction but keeps
// one digit, and adds seconds to the offset: 23:59:07.120Z becomes 23:59:07.12 +00:00:00. Input
// without an offset or with an impossible day is refused; 29 February passes for 2024 and fails
// for 2026, which is no leap year.
TEST(Updates, FeedDatesTakeTheDisplayForm) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2026-03-01T09:05:00Z", "2026-03-01 9:05:00.0 +00:00:00"},
      {"2026-03-01T23:59:07.120Z", "2026-03-01 23:59:07.12 +00:00:00"},
      {"2026-03-01T00:00:00.000000001+02:30", "2026-03-01 0:00:00.000000001 +02:30:00"},
      {"2026-03-01T00:00:00-05:00", "2026-03-01 0:00:00.0 -05:00:00"},
      {"2026-03-01T00:00:00-00:00", "2026-03-01 0:00:00.0 +00:00:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29 12:00:00.0 +00:00:00"},
      {"2026-02-29T12:00:00Z", std::nullopt},
      {"2026-03-01 09:05", std::nullopt},
      {"2026-03-01T09:05:00", std::nullopt},
      {"2026-03-01T09:05:00.Z", std::nullopt},
      {"2026-13-01T09:05:00Z", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(updates::display_date(c.in), c.out) << c.in;
}

TEST(Updates, MinisignVerifiesBothFormsAndTheTrustedComment) {
  TempDir dir;
  fakes::Signer signer(dir / "keys"), other(dir / "other");
  auto key = minisign::parse_public_key(signer.pubkey_config());
  ASSERT_TRUE(key) << key.error();
  // The same key read from the file text and from the bare key line.
  auto file_text = *base64::decode(signer.pubkey_config());
  EXPECT_EQ(minisign::parse_public_key(file_text)->key, key->key);
  // Cutting after the first newline removes the comment line and leaves the bare key line.
  EXPECT_EQ(minisign::parse_public_key(file_text.substr(file_text.find('\n') + 1))->key, key->key);
  // The compiled-in key is usable.
  EXPECT_TRUE(minisign::parse_public_key(config::update_pubkey));
  // The key line is well-formed base64 but holds just two bytes, far too few for a key.
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWQ=\n"));

  std::string message(5000, '\0');
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, zero included, so
  // a check that stopped at a NUL would be caught.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    auto sig = signer.sign(message, "timestamp:1767225600\tfile:update.tar.gz", legacy);
    // The second line of a signature is the base64 of 74 bytes: a two-byte algorithm tag, an
    // eight-byte key id and a 64-byte signature. That makes 100 characters. "Ed" marks a signature
    // over the message itself, "ED" one over its hash.
    EXPECT_EQ(base64::decode(sig.substr(sig.find('\n') + 1, 100))->substr(0, 2), legacy ? "Ed" : "ED");
    auto ok = minisign::verify(*key, message, sig);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1767225600\tfile:update.tar.gz");

    EXPECT_EQ(minisign::verify(*key, flip_byte(message, 4321), sig).error(),
              "the signature does not match the file");
    auto tc = sig.find("timestamp:");
    // Alters the "e" of "timestamp:". The file's signature still holds, so it takes the second
    // signature, which covers the trusted comment, to notice.
    EXPECT_EQ(minisign::verify(*key, message, flip_byte(sig, tc + 3)).error(),
              "the trusted comment's signature does not hold");
    EXPECT_EQ(minisign::verify(*key, message, other.sign(message, "c", legacy)).error(),
              "the signature was made with another key");
    EXPECT_FALSE(minisign::verify(*key, message, sig.substr(0, sig.size() / 2)));
  }
}

TEST(Updates, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 4 cover each kind of padding. The last value contains a NUL, so it needs its
  // explicit length.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64::decode(base64::encode(s)), s);
  EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
  // In turn: padding cut short, a space, padding in the middle, data after padding, and a
  // character outside the alphabet.
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm=vYg==", "Zm9vYg=a", "Zm9*"})
    EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Updates, SwapExchangesTwoFoldersAtomically) {
  TempDir dir;
  // The subfolders x and y tell the two folders apart once their names have been exchanged.
  fs::create_directories(dir / "a" / "x");
  fs::create_directories(dir / "b" / "y");
  ASSERT_TRUE(platform::swap(dir / "a", dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "a" / "y"));
  EXPECT_TRUE(fs::exists(dir / "b" / "x"));
  EXPECT_EQ(platform::swap(dir / "a", dir / "missing").error(), "No such file or directory (os error 2)");
  // As a C string this path would end at the NUL and mean the existing folder "a", so it has to be
  // refused before it reaches the system call.
  EXPECT_FALSE(platform::swap(std::string("a\0b", 3), dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "b" / "x"));
}

TEST(Updates, InstallInPlaceReplacesTheContentsAndKeepsTheBundlePath) {
  Installed app;
  // What an interrupted install left behind goes first.
  fs::create_directories(app.bundle / ".update-staging" / "Contents" / "junk");
  timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Done after the leftover folder is created, because adding an entry would itself refresh the
  // bundle's time. The old time makes it visible below that the install renews it.
  ASSERT_EQ(::utimensat(AT_FDCWD, app.bundle.c_str(), old_times, 0), 0);

  auto ok = updates::install_in_place(fakes::make_tar_gz(release_entries()));
  ASSERT_TRUE(ok) << ok.error();

  // The exact comparison also proves that the staging folder is gone and that the archive's top
  // folder name was dropped.
  auto t = tree(app.bundle);
  EXPECT_EQ(t, (std::map<std::string, std::string>{
                   {"Contents", "dir 493"},
                   {"Contents/bin", "dir 493"},
                   {"Contents/bin/keldrin", "file 493 #!/bin/sh\necho new\n"},
                   {"Contents/lib", "dir 493"},
                   {"Contents/lib/libvarnel.so", "link libvarnel.so.1"},
                   {"Contents/lib/libvarnel.so.1", "file 420 ELF"},
                   {"Contents/share", "dir 493"},
                   {"Contents/share/licence", "file 420 new notes"},
                   {"Contents/share/notes", "file 420 new notes"},
               }));
  EXPECT_EQ(*read_file(app.dir / "outside" / "keep"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(app.bundle.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec / 100, ::time(nullptr) / 100);
}

TEST(Updates, InstallInPlaceRefusalsLeaveEverythingAsItWas) {
  // Adds the extra entries after a complete valid release, so the refusal is down to them alone
  // and comes when good entries have already been read.
  auto with = [](std::vector<TarEntry> extra) {
    auto e = release_entries();
    e.insert(e.end(), extra.begin(), extra.end());
    return fakes::make_tar_gz(e);
  };
  auto good = fakes::make_tar_gz(release_entries());
  // Error texts name paths without the archive's top folder. In the case of the link climbing
  // through a link, "../../self/../.." seen from Contents/a/b seems to end at the bundle's root:
  // up to Contents, into self, up twice. But self points to Contents itself, so the two last steps
  // start there and end one level above the bundle.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // prefix
  } cases[] = {
      {"dot-dot entry", with({tar_file("top/Contents/../../outside/keep", "owned")}),
       "unexpected path in update: Contents/../../outside/keep"},
      {"dot entry", with({tar_file("top/./Contents/x", "x")}), "unexpected path in update: ./Contents/x"},
      {"absolute entry", with({tar_file("/tmp/keldrin-update-escape", "owned")}),
       "unexpected path in update: /tmp/keldrin-update-escape"},
      {"link leaving the bundle", with({tar_symlink("top/Contents/share/up", "../../../outside")}),
       "unexpected link in update: Contents/share/up -> ../../../outside"},
      {"absolute link", with({tar_symlink("top/Contents/passwd", "/etc/passwd")}),
       "unexpected link in update: Contents/passwd -> /etc/passwd"},
      // Lexically inside, but "self" is itself a link, so the climb after it would leave.
      {"link climbing through a link",
       with({tar_symlink("top/Contents/self", "."), tar_symlink("top/Contents/a/b/up", "../../self/../..")}),
       "unexpected link in update: Contents/a/b/up -> ../../self/../.."},
      {"write through a link",
       with({tar_symlink("top/Contents/out", "share"), tar_file("top/Contents/out/x", "x")}), ""},
      {"hard link out of the bundle", with({tar_hardlink("top/Contents/h", "top/../outside/keep")}),
       "unexpected link in update: Contents/h -> top/../outside/keep"},
      {"device", with({tar_device("top/Contents/null")}), "unexpected entry in update: Contents/null"},
      {"no program", fakes::make_tar_gz({tar_file("top/Contents/share/notes", "x")}),
       "update archive has no app inside"},
      {"program is a link",
       fakes::make_tar_gz(
           {tar_symlink("top/Contents/bin/keldrin", "../share"), tar_file("top/Contents/share/x", "x")}),
       "update archive has no app inside"},
      {"truncated", good.substr(0, 60), ""},
      {"not gzip", "PK\x03\x04 zip bytes", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed app;
    // Covers the whole temporary folder, not just the bundle, so a write into "outside" would be
    // noticed too.
    auto before = tree(app.dir.path());
    auto r = updates::install_in_place(c.archive);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // Cases with an empty prefix accept any text, but there has to be one.
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(tree(app.dir.path()), before);
    // The absolute entry aims outside the temporary folder, where the snapshot cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/keldrin-update-escape"));
  }
}

TEST(Updates, InstallInPlaceNeedsTheBundleLayout) {
  TempDir dir;
  // The bundle is found three levels above the program, which must sit in Contents/bin. From
  // build/keldrin, three levels up is the parent of the temporary folder, hence that path in the
  // error. The second case has the right depth but the wrong folder name, and "/keldrin" has too
  // few levels.
  struct Case {
    fs::path exe;
    std::string error;
  } cases[] = {
      {dir / "build" / "keldrin", "not inside an app bundle: " + dir.path().parent_path().string()},
      {dir / "app" / "Contents" / "MacOS" / "keldrin", "not inside an app bundle: " + (dir / "app").string()},
      {"/keldrin", "no app bundle"},
  };
  for (auto& c : cases) {
    updates::configure({.feed = {}, .executable = c.exe, .restart = {}});
    EXPECT_EQ(updates::install_in_place(fakes::make_tar_gz(release_entries())).error(), c.error);
  }
  // There is no Installed object here to clear the settings, so the test does it itself.
  updates::configure({});
  EXPECT_FALSE(fs::exists(dir / "app"));
}

TEST_F(UpdateFeed, CommandsAnswerThroughTheTable) {
  feed.set_archive(archive);
  feed.offer("0.12.0", signer.sign(archive, "version:0.12.0"));
  keldrin::testing::TestApp host(shell::commands());

  std::map<std::string, std::string> kinds;
  // Collects the kinds by name, since the table's order is of no concern to the test.
  for (auto& c : shell::commands()) kinds[std::string(c.name)] = std::string(shell::kind_name(c.kind));
  EXPECT_EQ(kinds["app_info"], "main");
  EXPECT_EQ(kinds["app_check_update"], "async");
  EXPECT_EQ(kinds["app_install_update"], "async");

  EXPECT_EQ(*host.call("app_info"), (Json{{"name", "Varnel OS"}, {"version", "0.11.7"}}));
  EXPECT_EQ((*host.call("app_check_update"))["version"], "0.12.0");
  EXPECT_TRUE(host.call("app_install_update")->is_null());
  EXPECT_EQ(app.restarts, std::vector<fs::path>{app.exe});
}

TEST_F(UpdateFeed, CurrentVersionIsNotOfferedAndTouchesNothing) {
  feed.set_archive(archive);
  // Offers the very version that is running. The signed version differs, but nothing is
  // downloaded, so it is never compared.
  feed.offer(std::string(config::version), signer.sign(archive, "version:0.12.0"));
  auto before = tree(app.dir.path());

  auto check = updates::app_check_update();
  ASSERT_TRUE(check) << check.error();
  EXPECT_TRUE(check->is_null());
  EXPECT_EQ(updates::app_install_update().error(), "Already up to date");
  // An older version is no offer either, nor a newer one without an archive for this platform.
  feed.offer("0.9.0", signer.sign(archive, "version:0.12.0"));
  EXPECT_TRUE(updates::app_check_update()->is_null());
  feed.offer("9.0.0", signer.sign(archive, "version:0.12.0"), "windows-x86_64");
  EXPECT_TRUE(updates::app_check_update()->is_null());
  EXPECT_EQ(updates::app_install_update().error(), "Already up to date");

  // Both commands decide from the manifest alone, before the archive is asked for.
  EXPECT_EQ(feed.archive_requests, 0);
  EXPECT_TRUE(app.restarts.empty());
  EXPECT_EQ(tree(app.dir.path()), before);
}

TEST_F(UpdateFeed, NewerSignedArchiveInstallsAndRestarts) {
  feed.set_archive(archive);
  feed.offer("0.12.0",
             signer.sign(archive, "timestamp:1772355900\tfile:varnel-os-0.12.0.tar.gz\tversion:0.12.0"));

  auto check = updates::app_check_update();
  ASSERT_TRUE(check) << check.error();
  // The dumped keys are in sorted order, so the text can be compared as a whole.
  EXPECT_EQ(dump(*check),
            R"({"date":"2026-03-01 9:05:00.0 +00:00:00","notes":"Faster scans","version":"0.12.0"})");
  EXPECT_EQ(dump(updates::app_info()), R"({"name":"Varnel OS","version":"0.11.7"})");

  auto installed = updates::app_install_update();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(app.restarts, std::vector<fs::path>{app.exe});
  EXPECT_EQ(*read_file(app.exe), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(app.bundle / ".update-staging"));
  EXPECT_EQ(feed.archive_requests, 1);
}

TEST_F(UpdateFeed, OfferWithoutNotesOrDateStillNamesTheVersion) {
  // The check answers from the manifest alone, so a signature that fits no archive does not
  // matter. Missing fields are reported as null rather than left out.
  feed.set_manifest(
      {{"version", "0.12.0"},
       {"platforms", {{"linux-x86_64", {{"url", feed.archive_url()}, {"signature", "eA=="}}}}}});
  EXPECT_EQ(dump(*updates::app_check_update()), R"({"date":null,"notes":null,"version":"0.12.0"})");
}

TEST(Updates, BadSignaturesAndBadArchivesFailAndLeaveTheInstallUnchanged) {
  TempDir keys;
  fakes::Signer signer(keys / "signer"), stranger(keys / "stranger");
  auto archive = fakes::make_tar_gz(release_entries());
  auto signature = signer.sign(archive, "timestamp:1772355900\tfile:update.tar.gz\tversion:0.12.0");
  // The link starts in Contents/share: one step up is Contents, two the bundle, three the folder
  // around it, which is one too many. This entry comes before the dot-dot entry, so it is the one
  // reported; the next archive leaves it out to reach the path check.
  auto escaping = fakes::make_tar_gz({tar_file("top/Contents/bin/keldrin", "x", 0755),
                                      tar_symlink("top/Contents/share/up", "../../.."),
                                      tar_file("top/Contents/../../outside/keep", "owned")});
  auto dotdot = fakes::make_tar_gz({tar_file("top/Contents/bin/keldrin", "x", 0755),
                                    tar_file("top/Contents/../../outside/keep", "owned")});
  // Two cases carry a valid signature, so their refusal comes from the archive checks. In the
  // trusted comment, position 12 is the third digit of the timestamp, and 1772355900 becomes
  // 1762355900.
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"flipped archive byte", flip_byte(archive, archive.size() / 2), signature,
       "Update failed: the signature does not match the file"},
      {"flipped trusted comment", archive, flip_byte(signature, signature.find("timestamp:") + 12),
       "Update failed: the trusted comment's signature does not hold"},
      {"another key", archive, stranger.sign(archive, "version:0.12.0"),
       "Update failed: the signature was made with another key"},
      {"escaping link, signed", escaping, signer.sign(escaping, "version:0.12.0"),
       "Update failed: unexpected link in update: Contents/share/up -> ../../.."},
      {"dot-dot entry, signed", dotdot, signer.sign(dotdot, "version:0.12.0"),
       "Update failed: unexpected path in update: Contents/../../outside/keep"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed app;
    fakes::FeedServer feed;
    app.use_feed(feed, signer.pubkey_config());
    feed.set_archive(c.served);
    feed.offer("0.12.0", c.signature);
    // Taken once the settings and the feed are in place, so that any difference comes from the
    // install attempt.
    auto before = tree(app.dir.path());
    EXPECT_EQ(updates::app_install_update().error(), c.error);
    EXPECT_EQ(tree(app.dir.path()), before);
    EXPECT_TRUE(app.restarts.empty());
  }
}

TEST_F(UpdateFeed, FeedAndConfigurationFailuresKeepTheirTexts) {
  // A successful status with cut-off JSON, so the parser and not the status check has to object.
  feed.set_manifest_text("{\"version\":", 200);
  EXPECT_TRUE(updates::app_check_update().error().starts_with("Couldn't check for updates: invalid JSON"));
  // The check puts its own introduction before the feed's error, while the install passes the same
  // text on bare.
  EXPECT_TRUE(updates::app_install_update().error().starts_with("invalid JSON"));
  // The body is valid JSON here, so the status alone is what gets reported.
  feed.set_manifest_text("{}", 500);
  EXPECT_EQ(updates::app_check_update().error(),
            "Couldn't check for updates: the update feed answered with status 500");
  feed.set_manifest({{"version", "next"}});
  EXPECT_EQ(updates::app_check_update().error(),
            "Couldn't check for updates: the update manifest's version next is not a semantic version");

  // The feed still serves the unusable version "next", yet the key is what gets reported: it is
  // examined first.
  app.use_feed(feed, "not a key");
  auto r = updates::app_check_update();
  EXPECT_EQ(r.error(), "the update public key is unusable: invalid minisign public key");
  EXPECT_EQ(updates::app_install_update().error(), r.error());
}

TEST_F(UpdateFeed, SecondInstallWhileOneRunsIsRefused) {
  // The delay keeps the first install busy with its download long enough for the second call to
  // meet it.
  feed.set_archive(archive, 300ms);
  feed.offer("0.12.0", signer.sign(archive, "version:0.12.0"));

  Result<Json> first;
  std::thread t([&] { first = updates::app_install_update(); });
  while (feed.archive_requests == 0) std::this_thread::sleep_for(5ms);
  // The loop above has seen the archive request, so the first install is known to be past its
  // guard by now.
  EXPECT_EQ(updates::app_install_update().error(), "An update is already being installed");
  // The thread writes first, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(app.restarts.size(), 1u);
  // Once it is over the guard is released.
  EXPECT_TRUE(updates::app_install_update());
  // The running program still reports 0.11.7, so 0.12.0 counts as newer and is installed a second
  // time.
  EXPECT_EQ(app.restarts.size(), 2u);
}

// Downloads that must never reach the installed tree: an old signed release offered under a new
// version, a signature that vouches for no version, a body past the size cap, a body sent
// content-encoded (a small gzip body that would grow in memory before the signature check), and a
// release whose "Contents" is a link.
TEST(Updates, RefusedDownloadsLeaveTheInstallUnchanged) {
  TempDir keys;
  fakes::Signer signer(keys / "signer");
  auto release = fakes::make_tar_gz(release_entries());
  // The program can be reached by following the link to "real", so the refusal shows that Contents
  // must be a folder of its own.
  auto linked = fakes::make_tar_gz({tar_dir("top/"), tar_symlink("top/Contents", "real"),
                                    tar_file("top/real/bin/keldrin", "#!/bin/sh\necho new\n", 0755)});
  // The padding does not compress, so the archive stays above the 2 MiB cap set below.
  auto big = fakes::make_tar_gz({tar_dir("top/"), tar_file("top/Contents/bin/keldrin", "x", 0755),
                                 tar_file("top/Contents/pad", random_bytes(3 << 20))});
  // 64 MB of zeros in 64 kB: what automatic decoding would have grown in memory.
  auto bomb = gzip(std::string(64u << 20, '\0'));
  // The offered version comes from the manifest, which is not signed; the signed one stands in the
  // trusted comment, so the two have to agree. The encoded body is served with another archive's
  // signature, yet the error names the encoding, which is therefore checked first. The oversize
  // text is compared up to the port, which differs between servers.
  struct Case {
    const char* what;
    std::string served, signature, encoding, offered;
    std::string error;  // prefix
  } cases[] = {
      {"rolled back", release, signer.sign(release, "timestamp:1\tversion:0.10.0"), "", "99.0.0",
       "Update failed: the signed version 0.10.0 is not the offered version 99.0.0"},
      {"no signed version", release, signer.sign(release, "timestamp:1\tfile:update.tar.gz"), "", "0.12.0",
       "Update failed: the signature names no version"},
      {"oversized", big, signer.sign(big, "version:0.12.0"), "", "0.12.0",
       "Update failed: the answer of http://127.0.0.1:"},
      {"content-encoded", bomb, signer.sign(release, "version:0.12.0"), "gzip", "0.12.0",
       "Update failed: the download arrived encoded (gzip)"},
      {"linked Contents", linked, signer.sign(linked, "version:0.12.0"), "", "0.12.0",
       "Update failed: update archive has no app inside"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed app;
    fakes::FeedServer feed;
    app.use_feed(feed, signer.pubkey_config());
    auto s = updates::settings();
    // 2 MiB, below the padded archive of over 3 MiB and far above the small release.
    s.feed.max_archive = 2u << 20;
    updates::configure(s);
    feed.set_archive(c.served, {}, c.encoding);
    feed.offer(c.offered, c.signature);
    auto before = tree(app.dir.path());
    auto r = updates::app_install_update();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(tree(app.dir.path()), before);
    EXPECT_TRUE(app.restarts.empty());
  }
}

// With no other installer here, a copy outside an installed bundle (a build tree) could do
// nothing with the archive: it says so before fetching it.
TEST_F(UpdateFeed, ACopyOutsideABundleSaysSoBeforeDownloading) {
  feed.set_archive(archive);
  feed.offer("0.12.0", signer.sign(archive, "version:0.12.0"));
  auto s = updates::settings();
  s.executable = app.dir / "build" / "keldrin";
  updates::configure(s);
  EXPECT_EQ(updates::app_install_update().error(),
            "Update failed: not inside an app bundle: " + app.dir.path().parent_path().string());
  // The layout is checked before the download, so the feed has seen no archive request.
  EXPECT_EQ(feed.archive_requests, 0);
}

// The small manifest has a short time-out, so a feed that does not answer cannot hold the check
// for minutes; the archive download keeps its own, longer one.
TEST_F(UpdateFeed, TheCheckGivesUpSoonButTheDownloadMayTakeLonger) {
  auto s = updates::settings();
  // A tenth of the manifest delay set below, so the check is bound to time out.
  s.feed.check_timeout = 300ms;
  updates::configure(s);
  feed.set_manifest_delay(3s);
  feed.offer("0.12.0", signer.sign(archive, "version:0.12.0"));
  auto check = updates::app_check_update();
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().starts_with("Couldn't check for updates: error sending request"))
      << check.error();

  feed.set_manifest_delay({});
  // One second is more than three times the check's limit; the install succeeds only if the
  // download is not held to that limit.
  feed.set_archive(archive, 1s);
  auto installed = updates::app_install_update();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(app.restarts.size(), 1u);
}

// Outside tests the feed and the archive are fetched over https only.
TEST_F(UpdateFeed, PlainHttpIsRefusedOutsideTests) {
  feed.set_archive(archive);
  feed.offer("0.12.0", signer.sign(archive, "version:0.12.0"));
  auto s = updates::settings();
  s.feed.allow_http = false;
  updates::configure(s);
  EXPECT_EQ(updates::app_check_update().error(),
            "Couldn't check for updates: the update feed is not an https address: " + feed.manifest_url());
  EXPECT_EQ(updates::app_install_update().error(),
            "the update feed is not an https address: " + feed.manifest_url());
  // Nor can a redirect lead a request that asks for https only to anything else.
  http::Client client;
  // This address is itself plain http, so the client has to refuse before it sends anything, and
  // the request count stays at zero.
  http::Request req{.method = "GET", .path = feed.archive_url(), .query = {}, .headers = {}, .body = {}};
  req.https_only = true;
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(feed.archive_requests, 0);
}

// The real restart: run this test binary again with the variable set; it executes a script in
// place of itself, which reports its arguments and whether an inherited descriptor survived.
TEST(Updates, ExecRestartRunsTheNewProgramWithTheSameArguments) {
  // This branch runs in the child process that the second half of the test starts.
  if (const char* target = std::getenv("KELDRIN_RESTART_TARGET")) {
    // dup2 leaves the new descriptor open across exec, so the script finds it closed only if
    // exec_restart sees to that.
    ASSERT_EQ(::dup2(STDERR_FILENO, 57), 57);  // not close-on-exec
    // A successful exec does not return, so reaching the next line is a failure in itself.
    auto r = updates::exec_restart(target);
    FAIL() << "exec_restart answered: " << (r ? "ok" : r.error());
  }
  TempDir dir;
  auto script = dir / "keldrin";
  auto report = dir / "report";
  // The script writes its own path and then one line per argument. It looks for descriptor 57 in
  // its own /proc folder, where an inherited one would appear.
  ASSERT_TRUE(write_file_atomic(script,
                                "#!/bin/sh\n{ echo \"$0\"; for a; do echo \"$a\"; done; "
                                "[ -e /proc/$$/fd/57 ] && echo fd-open || echo fd-closed; } > '" +
                                    report.string() + "'\n"));
  fs::permissions(script, fs::perms(0755));
  // Resolved here because /proc/self/exe means a different program depending on which process
  // opens it.
  auto self = fs::read_symlink("/proc/self/exe");
  ::setenv("KELDRIN_RESTART_TARGET", script.c_str(), 1);
  auto run =
      process::run({self.string(), "--gtest_filter=Updates.ExecRestartRunsTheNewProgramWithTheSameArguments",
                    "extra argument"});
  ::unsetenv("KELDRIN_RESTART_TARGET");
  // Comes after the variable is removed: a failed assertion leaves the test at once and would
  // otherwise leave it set for later tests.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  // GoogleTest takes its own flags out of argv, yet the filter is expected here, so the restart
  // has to pass on the original command line. "extra argument" on a single line shows that
  // arguments are not split at spaces.
  EXPECT_EQ(*read_file(report),
            script.string() +
                "\n--gtest_filter=Updates.ExecRestartRunsTheNewProgramWithTheSameArguments\n"
                "extra argument\nfd-closed\n");
}
