#pragma once
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace keldrin::catalog {

// The JSON document the model wrote in the first text block of its answer: `refusal` when it
// declined, "Claude sent back no text." without such a block, "Couldn't read Claude's answer: …"
// when the text is not one document or nests too deep to handle.
Result<Json> answer_document(const Json& answer, std::string_view refusal);

}  // namespace keldrin::catalog
