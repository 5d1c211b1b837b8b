// Fuzz target for the reading of post analytics (libFuzzer): any bytes read as JSON through the
// project's reader, then each network's reading of the items and the normal form of every text
// in them. Built and run by fuzz/run.sh.
//
// Whatever the bytes, nothing fails hard; every item read has a media id or an address, carries
// the network it was read for, and a YouTube item with an id always has an address.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "content/stats.h"

using namespace keldrin;

namespace {

// Every text of a value, keys included, walked without recursion.
void each_text(const Json& root, auto&& fn) {
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      fn(v->get_ref<const std::string&>());
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        fn(it.key());
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const Json& e : *v) todo.push_back(&e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  // An answer is a list of items; a single object stands for a list of one.
  const Json items = value->is_array() ? *value : Json::array({*value});
  for (std::string_view network : {"instagram", "facebook", "tiktok", "youtube", "threads"}) {
    for (const auto& s : content::parse_stats(items, network, "America/New_York")) {
      if (s.network != network || (s.id.empty() && s.url.empty())) std::abort();
      if (network == "youtube" && !s.id.empty() && s.url.empty()) std::abort();
      (void)content::norm_url(s.url);
    }
  }
  each_text(*value, [](std::string_view text) { (void)content::norm_url(text); });
  return 0;
}
