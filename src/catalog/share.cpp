#include "catalog/share.h"

namespace keldrin::catalog {

// Nothing is published until the community directory is wired in.
void share_in_background(host::App&) {}

}  // namespace keldrin::catalog
