#pragma once
// The ladder of stages every song climbs, and its two milestone positions.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"

namespace keldrin::progress {

// Idea, Sketch / Drop, Arrangement, Sound Design Polish, Mixdown, Master, Ready, Released.
const std::vector<std::string>& default_stages();

// The `stages` setting when it holds a non-empty array of texts, else the default ladder; never
// fails. The caller holds the Library lock.
std::vector<std::string> stages(db::Connection& conn);

struct Milestones {
  std::optional<std::size_t> master;  // the first stage named "master" (any ASCII case)
  std::size_t ready = 0;              // "ready", else "released", else the second last stage
};
Milestones milestones(const std::vector<std::string>& names);

}  // namespace keldrin::progress
