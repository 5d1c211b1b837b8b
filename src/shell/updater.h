#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/http.h"
#include "core/result.h"
#include "shell/minisign.h"

// The client of our update feed: the manifest, the version decision, the signed download.
namespace keldrin::updates {

struct FeedSettings {
  std::string endpoint{config::update_endpoint};
  std::string pubkey{config::update_pubkey};
  std::string current_version{config::version};
  std::string target{config::update_target};
  // The manifest is small: a feed that does not answer soon must not leave "Checking..." up for
  // minutes. The archive may take long on a slow line.
  std::chrono::milliseconds check_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // Nothing larger is downloaded; the archive is held in memory until its signature is checked.
  std::size_t max_archive = 512u << 20;
  // Plain http for the manifest and the archive: only for a feed on this machine in tests.
  bool allow_http = false;
};

// A newer version the feed offers for this platform.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // display form, see display_date
  std::string url;                  // the archive
  std::string signature;            // the text of the archive's .minisig file
};

// The version a release's signature vouches for: the "version:" field of the trusted comment
// (fields separated by tabs, as in "timestamp:1772355900\tversion:0.12.0"); none when absent.
std::optional<std::string> signed_version(std::string_view trusted_comment);

class Updater {
 public:
  // Fails when the settings are unusable (the public key above all).
  static Result<Updater> obtain(FeedSettings settings);
  // Reads the manifest; none when it offers nothing newer for this platform.
  Result<std::optional<Update>> check() const;
  // The archive's bytes, only once its signature holds and its trusted comment names the offered
  // version (so an old signed archive cannot be offered as a new one). The download is refused
  // past `max_archive` bytes or when it arrives content-encoded.
  Result<std::string> download(const Update& update) const;

 private:
  Updater(FeedSettings s, minisign::PublicKey k)
      : settings_(std::move(s)),
        key_(std::move(k)),
        check_client_({}, settings_.check_timeout),
        client_({}, settings_.timeout) {}
  Status usable_address(std::string_view what, const std::string& url) const;
  FeedSettings settings_;
  minisign::PublicKey key_;
  http::Client check_client_;
  http::Client client_;
};

// The offer of a manifest for the platform `target`: none when its version is not newer than
// `current_version` or it has no archive for the platform.
Result<std::optional<Update>> read_manifest(const Json& manifest, std::string_view current_version,
                                            std::string_view target);

// Semantic-version precedence of a against b (negative, 0, positive); none when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An RFC 3339 time as "2026-03-01 9:05:00.0 +00:00:00" (its own offset kept); none when it does not parse.
std::optional<std::string> display_date(std::string_view rfc3339);

}  // namespace keldrin::updates
