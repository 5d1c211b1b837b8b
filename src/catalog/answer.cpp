#include "catalog/answer.h"

#include <fmt/format.h>

#include <string>

namespace keldrin::catalog {

Result<Json> answer_document(const Json& answer, std::string_view refusal) {
  if (!answer.is_object()) return fail("Claude sent back no text.");
  if (auto s = answer.find("stop_reason"); s != answer.end() && s->is_string() && *s == "refusal")
    return fail(std::string(refusal));
  const Json* text = nullptr;
  if (auto content = answer.find("content"); content != answer.end() && content->is_array())
    for (const auto& block : *content)
      if (block.is_object())
        if (auto t = block.find("type"); t != block.end() && t->is_string() && *t == "text") {
          auto it = block.find("text");
          if (it != block.end()) text = &*it;
          break;
        }
  if (!text || !text->is_string()) return fail("Claude sent back no text.");

  // The depth is checked before anything is built, so a text of brackets costs no more than its
  // own size; only text that is plainly not JSON is parsed again, for the parser's reason.
  const auto& raw = text->get_ref<const std::string&>();
  auto doc = read_json(raw);
  if (!doc) {
    std::string why = doc.error();
    if (why == "not JSON") {
      try {
        const Json reparsed = Json::parse(raw);
      } catch (const Json::exception& e) {
        why = e.what();
      }
    }
    return fail(fmt::format("Couldn't read Claude's answer: {}", why));
  }
  return doc;
}

}  // namespace keldrin::catalog
