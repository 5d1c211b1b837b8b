// Fuzz target for what self-update takes from outside (libFuzzer): the manifest, the signature
// file with its trusted comment, and the archive. Built and run by fuzz/run.sh.
//
// The first byte picks the check; the rest is its input:
//   'M'  the manifest's JSON: an offer or a text, never a hard failure;
//   'S'  a .minisig file checked against a fixed message and key: it must never hold, since only
//        the real key could have made it;
//   else the archive, installed into a bundle in a scratch folder: whatever it holds, nothing is
//        written outside the bundle, and a refusal leaves the installed contents as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "shell/minisign.h"
#include "shell/updater.h"
#include "shell/updates.h"

using namespace keldrin;
namespace fs = std::filesystem;

namespace {

// A public key in the bare-line form; no secret key for it exists anywhere.
constexpr std::string_view kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

void check_manifest(std::string_view text) {
  auto json = read_json(text);
  if (!json) return;
  auto offer = updates::read_manifest(*json, "0.11.7", "linux-x86_64");
  if (!offer && offer.error().empty()) std::abort();
  if (offer && *offer) {
    if (updates::compare_versions((*offer)->version, "0.11.7").value_or(0) <= 0) std::abort();
    (void)updates::signed_version((*offer)->signature);
  }
}

void check_signature(std::string_view file) {
  static const auto key = minisign::parse_public_key(kKey);
  if (!key) std::abort();
  auto r = minisign::verify(*key, "the release archive", file);
  if (r) {
    std::fprintf(stderr, "a signature made without the key was accepted\n");
    std::abort();
  }
  if (r.error().empty()) std::abort();
}

struct Scratch {
  fs::path root, bundle, exe, outside;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    root = fs::path(dir && *dir ? dir : "/tmp") / ("update-fuzz-" + std::to_string(::getpid()));
    bundle = root / "app";
    exe = bundle / "Contents" / "bin" / "keldrin";
    outside = root / "outside";
  }
  // A fresh installed bundle and a file beside it that no archive may reach.
  void lay_out() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(exe.parent_path());
    fs::create_directories(outside);
    std::ofstream(exe) << "old";
    std::ofstream(outside / "keep") << "keep";
  }
  std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

void check_archive(std::string_view bytes) {
  static Scratch s;
  static bool configured = false;
  if (!configured) {
    updates::Settings settings;
    settings.executable = s.exe;
    updates::configure(settings);
    configured = true;
  }
  s.lay_out();
  auto r = updates::install_in_place(bytes);
  if (!r && r.error().empty()) std::abort();
  // Nothing may appear beside the bundle or change outside it.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(s.root, ec))
    if (e.path() != s.bundle && e.path() != s.outside) {
      std::fprintf(stderr, "the archive wrote beside the bundle: %s\n", e.path().c_str());
      std::abort();
    }
  for (auto& e : fs::directory_iterator(s.outside, ec))
    if (e.path().filename() != "keep") std::abort();
  if (s.read(s.outside / "keep") != "keep") std::abort();
  if (fs::exists(s.bundle / ".update-staging")) std::abort();
  if (!r && s.read(s.exe) != "old") std::abort();
  if (r && !fs::is_regular_file(fs::symlink_status(s.exe))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'M':
      check_manifest(rest);
      break;
    case 'S':
      check_signature(rest);
      break;
    default:
      check_archive(rest);
  }
  return 0;
}
