// Fuzz target for the caption and text-key functions (libFuzzer): the first bytes pick a network,
// a pattern and a length, the rest is the text. Whatever the bytes, every function answers,
// and every text it answers is valid UTF-8. Built and run by fuzz/run.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/captions.h"
#include "content/text_keys.h"

using namespace keldrin;

namespace {

void must_be_valid(const std::string& s, const char* what) {
  if (content::valid_utf8(s) != s) {
    std::fprintf(stderr, "%s answered invalid UTF-8\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const RE2 plain(R"((?i)\bdm me\b)", RE2::Quiet);
  static const RE2 evil("(a+)+$", RE2::Quiet);
  static const char* networks[] = {"instagram", "facebook", "tiktok", "Instagram"};
  const RE2& cta = data[0] & 1 ? evil : plain;
  const char* network = networks[(data[0] >> 1) & 3];
  std::size_t n = data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view keyword = text.substr(0, text.size() / 3);

  must_be_valid(content::clean_caption(text, cta), "clean_caption");
  must_be_valid(content::caption_for(network, text, std::string(keyword), "x {keyword} y", cta), "caption_for");
  must_be_valid(content::caption_for(network, text, std::nullopt, keyword, cta), "caption_for");
  for (const auto& tag : content::hashtags(text)) must_be_valid(tag, "hashtags");
  must_be_valid(content::first_line(text), "first_line");
  must_be_valid(content::truncate_chars(text, n), "truncate_chars");
  std::string title = content::yt_title(text);
  must_be_valid(title, "yt_title");
  must_be_valid(content::norm(text), "norm");
  must_be_valid(content::hook_key(text), "hook_key");
  must_be_valid(content::riff_line(text), "riff_line");
  double sim = content::hook_sim(text, keyword);
  if (!(sim >= 0.0 && sim <= 1.0)) std::abort();
  return 0;
}
