#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

// One request to the AI model's messages service. The callers build the body and read the answer
// themselves; this turns every failure into a sentence for the user.
namespace keldrin::content {

inline constexpr std::string_view kAiHost = "https://api.anthropic.com";
inline constexpr std::chrono::milliseconds kAiTimeout = std::chrono::seconds(300);
// A larger answer is read as no answer, never held whole.
inline constexpr std::size_t kAiMaxAnswer = std::size_t{32} << 20;

// Where the requests go: the compiled-in host, or in a test build only the settings row
// "ai_api_base" when it holds a text (so that a loopback stand-in can answer). The caller holds
// the `Library` lock.
std::string ai_host(db::Connection& c);

// POSTs the body's compact JSON text to "/v1/messages" on `host` with the key in "x-api-key" and
// follows no redirect, so the key reaches no other host. The body is taken over and let go once
// it is written out, so a request carrying a large file is held only once while it is sent. Answers the parsed answer of a 2xx (null
// when its body is not JSON, breaks off or is too large) or the error sentence. Blocks for up to
// `timeout`; callers hold no lock. Safe to call from several threads at once.
Result<Json> ai_call(std::string_view key, Json body, std::string_view host = kAiHost,
                     std::chrono::milliseconds timeout = kAiTimeout);

}  // namespace keldrin::content
