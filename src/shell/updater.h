#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"
#include "shell/config.h"
#include "shell/minisign.h"

// The client of our update feed: the manifest, the version decision, the signed download.
namespace keldrin::updates {

struct FeedSettings {
  std::string endpoint{config::update_endpoint};
  std::string pubkey{config::update_pubkey};
  std::string current_version{config::version};
  std::string target{config::update_target};
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
};

// A newer version the feed offers for this platform.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // display form, see display_date
  std::string url;                  // the archive
  std::string signature;            // the text of the archive's .minisig file
};

class Updater {
 public:
  // Fails when the settings are unusable (the public key above all).
  static Result<Updater> obtain(FeedSettings settings);
  // Reads the manifest; none when it offers nothing newer for this platform.
  Result<std::optional<Update>> check() const;
  // The archive's bytes, only once its signature holds.
  Result<std::string> download(const Update& update) const;

 private:
  Updater(FeedSettings s, minisign::PublicKey k)
      : settings_(std::move(s)), key_(std::move(k)), client_({}, settings_.timeout) {}
  FeedSettings settings_;
  minisign::PublicKey key_;
  http::Client client_;
};

// Semantic-version precedence of a against b (negative, 0, positive); none when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// An RFC 3339 time as "2026-03-01 9:05:00.0 +00:00:00" (its own offset kept); none when it does not parse.
std::optional<std::string> display_date(std::string_view rfc3339);

}  // namespace keldrin::updates
