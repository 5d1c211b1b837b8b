// Fuzz target for the reading of the AI model's answer (libFuzzer): the first byte picks how many
// descriptions are expected and whether the bytes are the whole answer or the text inside it.
// Whatever the bytes, `ai_parse` answers, and every description is one line of valid UTF-8.
// Built and run by fuzz/run.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/captions.h"
#include "content/descriptions.h"
#include "core/json.h"

using namespace keldrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n = data[0] & 7;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json answer;
  if (data[0] & 8) {
    // The answer as the AI call hands it over: null when it is no JSON or nests too deep.
    answer = parse_json(text).value_or(Json());
  } else {
    answer = {{"content", Json::array({{{"type", "text"}, {"text", content::valid_utf8(text)}}})}};
    if (data[0] & 16) answer["stop_reason"] = "refusal";
  }
  auto got = content::ai_parse(answer, n);
  if (!got) return 0;
  if (got->size() < n) std::abort();
  for (const auto& d : *got) {
    if (content::valid_utf8(d) != d || d.find('\n') != std::string::npos) {
      std::fprintf(stderr, "a description that is not one clean line\n");
      std::abort();
    }
  }
  return 0;
}
