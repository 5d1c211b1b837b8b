#pragma once

namespace keldrin::memory {

// Keeps freed memory in the process for the next large answer (the content state of a big store
// runs to tens of megabytes and is built again on every ask) instead of handing it back to the
// system and faulting it in again page by page, which costs more than building the answer. Up to
// 256 MiB stays once used; blocks larger than that still come from and go back to the system.
void keep_freed_memory();

}  // namespace keldrin::memory
