// Fuzz target for the companion's pull file reader (libFuzzer). Built and run by fuzz/run.sh.
//
// Whatever the bytes, the reader answers the records or a description, never fails hard, and
// every record it answers has text keys and times and an object of fields that can be printed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "artist/pull_file.h"

using namespace keldrin;

namespace {

void check(const artist::RemoteDoc& d) {
  if (!d.data.is_object()) std::abort();
  (void)dump(d.data);
  (void)artist::remote_time(d.updated_at);
  (void)d.id.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = artist::read_pull(text);
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  if (file->config) check(*file->config);
  for (const auto& d : file->snapshots) check(d);
  for (const auto& d : file->days) check(d);
  return 0;
}
