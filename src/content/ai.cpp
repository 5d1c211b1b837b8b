/*
 * Sends one request to the AI service and turns the outcome into either parsed JSON or a sentence
 * for the user. The host is looked up separately, under the database lock, and then passed to the
 * call, so that no lock is held while the request blocks. A 2xx with an unreadable body counts as
 * success with a null answer, which callers must check for.
 */
#include "content/ai.h"

#include <fmt/format.h>

#include "core/http.h"
#include "core/json_large.h"
#include "library/settings.h"

namespace keldrin::content {

std::string ai_host(db::Connection& c) {
  if (!setup::TEST_BUILD) return std::string(kAiHost);
  auto v = setup::get(c, "ai_api_base");
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::string(kAiHost);
  // Trailing slashes are removed because the request path starts with one.
  auto host = v->get<std::string>();
  while (host.ends_with('/')) host.pop_back();
  return host;
}

Result<Json> ai_call(std::string_view key, Json body, std::string_view host, std::chrono::milliseconds timeout) {
  http::Client client(std::string(host), timeout);
  std::string text = dump(body);
  body = nullptr;
  http::Request req{
      .method = "POST",
      .path = "/v1/messages",
      .query = {},
      .headers = {{"x-api-key", std::string(key)},
                  {"anthropic-version", "2026-10-21"},
                  {"anthropic-beta", "server-side-fallback-2026-07-01"},
                  {"content-type", "application/json"}},
      .body = http::Raw{.content_type = {}, .data = std::move(text)},
      .max_body = kAiMaxAnswer,
      .decode = true,
      .https_only = false,
      .follow_redirects = false,
      .keep_status = true,
  };
  auto res = client.send(req);
  if (!res) return fail(fmt::format("Couldn't reach Claude: {}", res.error()));

  Json answer = nullptr;
  // The body is parsed before the status is looked at, because an error answer carries its message
  // in JSON too.
  if (!res->incomplete)
    if (auto parsed = parse_large_json(res->body)) answer = std::move(*parsed);
  if (res->ok()) return answer;

  // Stays empty when the error body has no readable message; the sentence then ends after the
  // status.
  std::string message;
  if (answer.is_object())
    if (auto e = answer.find("error"); e != answer.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
  switch (res->status) {
    case 401: return fail("The Anthropic API key was rejected. Check it in Content → Settings.");
    case 429: return fail("Claude is busy (rate limit). Try again in a minute.");
    default: return fail(fmt::format("Claude error {}: {}", res->status, message));
  }
}

}  // namespace keldrin::content
