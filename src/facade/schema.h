// Reading JSON Schema objects: the node model, reference and alternative resolution,
// and lenient argument coercion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace facade {

// Converts argument values towards the types that the input schema's top-level
// "properties" declare. Never fails; returns args untouched when there is nothing
// to do. args is an object (anything else is returned as it is).
common::Json coerce(common::Json args, std::string_view inputSchema);

// The top-level "required" list of an input schema (empty when the text is not
// valid JSON or the member is not a list of strings).
std::vector<std::string> requiredOf(std::string_view inputSchema);

}  // namespace facade
