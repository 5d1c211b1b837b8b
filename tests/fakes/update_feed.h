#pragma once
// A loopback stand-in for our update feed, minisign keys made by the real `minisign` program, and
// gzip tar archives written entry by entry (so tests can build archives no honest tool would).
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/process.h"
#include "fakes/loopback_server.h"

namespace fakes {

struct TarEntry {
  std::string path;
  char type = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device
  std::string data;
  std::string link;  // target of 'l' and 'h'
  int mode = 0644;
};
inline TarEntry tar_file(std::string path, std::string data, int mode = 0644) {
  return {std::move(path), 'f', std::move(data), "", mode};
}
inline TarEntry tar_dir(std::string path) { return {std::move(path), 'd', "", "", 0755}; }
inline TarEntry tar_symlink(std::string path, std::string target) {
  return {std::move(path), 'l', "", std::move(target), 0777};
}
inline TarEntry tar_hardlink(std::string path, std::string target) {
  return {std::move(path), 'h', "", std::move(target), 0644};
}
inline TarEntry tar_device(std::string path) { return {std::move(path), 'c', "", "", 0666}; }

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_mtime(en, 1767225600, 0);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    archive_write_header(a, en);
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A minisign key pair in its own folder, made and used by the `minisign` program.
class Signer {
 public:
  explicit Signer(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    auto r =
        keldrin::process::run({"minisign", "-G", "-W", "-f", "-p", pub().string(), "-s", key().string()});
    if (!r || r->exit_code != 0) throw std::runtime_error("minisign -G failed: " + (r ? r->err : r.error()));
  }
  // The Base64 text of the public-key file: the form the configuration keeps.
  std::string pubkey_config() const { return keldrin::base64::encode(*keldrin::read_file(pub())); }
  // The text of the .minisig file for `bytes`; legacy signs the bytes themselves ("Ed"), else their hash
  // ("ED").
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const {
    auto file = dir_ / "payload";
    (void)keldrin::write_file_atomic(file, bytes);
    std::vector<std::string> argv{"minisign", "-S",          "-s", key().string(),
                                  "-m",       file.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = keldrin::process::run(argv);
    if (!r || r->exit_code != 0) throw std::runtime_error("minisign -S failed: " + (r ? r->err : r.error()));
    return *keldrin::read_file(file.string() + ".minisig");
  }

 private:
  std::filesystem::path pub() const { return dir_ / "key.pub"; }
  std::filesystem::path key() const { return dir_ / "key.key"; }
  std::filesystem::path dir_;
};

// Serves "/latest.json" and the archive it names at "/download/update.tar.gz".
class FeedServer {
 public:
  FeedServer() {
    server_.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::chrono::milliseconds delay{};
      {
        std::lock_guard lock(mu_);
        res.status = manifest_status_;
        res.set_content(manifest_, "application/json");
        delay = manifest_delay_;
      }
      std::this_thread::sleep_for(delay);
    });
    // The archive sits behind a redirect, as release hosts put it.
    server_.server.Get("/releases/latest", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/download/update.tar.gz", 302);
    });
    server_.server.Get("/download/update.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      archive_requests++;
      std::string body, encoding;
      std::chrono::milliseconds delay{};
      {
        std::lock_guard lock(mu_);
        body = archive_;
        encoding = archive_encoding_;
        delay = archive_delay_;
      }
      std::this_thread::sleep_for(delay);
      res.set_content(body, "application/gzip");
      if (!encoding.empty()) res.set_header("Content-Encoding", encoding);
    });
  }

  std::string manifest_url() const { return server_.url("/latest.json"); }
  std::string archive_url() const { return server_.url("/releases/latest"); }

  void set_manifest(const keldrin::Json& manifest, int status = 200) {
    set_manifest_text(manifest.dump(), status);
  }
  void set_manifest_text(std::string text, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  // `encoding`: a Content-Encoding header sent with the bytes as they stand.
  void set_archive(std::string bytes, std::chrono::milliseconds delay = {}, std::string encoding = {}) {
    std::lock_guard lock(mu_);
    archive_ = std::move(bytes);
    archive_delay_ = delay;
    archive_encoding_ = std::move(encoding);
  }
  void set_manifest_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    manifest_delay_ = delay;
  }
  // A manifest offering `version` with the archive above and its signature text.
  void offer(const std::string& version, const std::string& signature,
             const std::string& target = "linux-x86_64") {
    set_manifest({{"version", version},
                  {"notes", "Faster scans"},
                  {"date", "2026-03-01T09:05:00Z"},
                  {"platforms",
                   {{target, {{"url", archive_url()}, {"signature", keldrin::base64::encode(signature)}}}}}});
  }

  std::atomic<int> archive_requests{0};

 private:
  std::mutex mu_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::string archive_, archive_encoding_;
  std::chrono::milliseconds archive_delay_{}, manifest_delay_{};
  LoopbackServer server_;  // last, so it stops before the state its handlers read goes away
};

}  // namespace fakes
