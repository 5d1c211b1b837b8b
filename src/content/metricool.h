#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/result.h"
#include "host/app.h"
#include "library/library.h"

// The client of the scheduling service: the token in the keyring, the user and brand ids of the
// content settings, and one request function every caller goes through.
namespace keldrin::content {

// The service's own host; a test build may name another in the settings row "mc_api_base".
inline constexpr std::string_view kMcHost = "https://app.metricool.com";
inline constexpr std::string_view kMcApiPath = "/api";
// Answers larger than this fail instead of growing without end.
inline constexpr std::size_t kMcMaxBody = std::size_t{64} << 20;

// One per piece of work, dropped with it. The client's base is the API base.
struct Mc {
  std::string token;
  std::string user_id;
  std::string blog_id;
  http::Client client;

  // Exactly one request, never retried. `path` may carry a query of its own; the ids follow it.
  // Answers the JSON of a 2xx body (empty or not JSON: null) after `unwrap_data`.
  Result<Json> send(std::string_view method, std::string_view path, const std::optional<Json>& body = {}) const;
  // The same request, answering the 2xx body as it came, for answers too large to read whole.
  Result<std::string> fetch(std::string_view method, std::string_view path,
                            const std::optional<Json>& body = {}) const;
  // The request both of them send: the ids, the token and Accept headers, no redirects, the cap.
  http::Request request(std::string_view method, std::string_view path, const std::optional<Json>& body = {}) const;
};

// The token once read or saved. A missing token is never kept. Never locked together with the
// `Library` lock.
inline Mutex<std::optional<std::string>> TOKEN;

// Reads the settings under the `Library` lock, releases it, then the token under `TOKEN`; the
// caller holds neither. Makes no request.
Result<Mc> mc(host::App& app);

// The member "data" of an object that has one (null included); any other value as it is.
Json unwrap_data(Json value);

// The API base of this run: the service's, or in a test build the stored "mc_api_base" host.
// Callers hold the `Library` lock.
std::string mc_api_base(db::Connection& c);

// Commands. `content_set_token` runs on the main thread (blank text clears the token);
// `content_test` on the blocking pool.
Status content_set_token(Library& lib, const std::string& token);
Result<Json> content_test(host::App& app);

}  // namespace keldrin::content
