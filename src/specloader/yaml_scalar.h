// YAML 1.2 core-schema resolution of scalars: the value a plain scalar, or a scalar
// tagged !!null, !!bool, !!int or !!float, stands for.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace specloader {

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. Values beyond int64 become uint64, then
// (decimal only) double. Nothing when s is not an integer.
std::optional<common::Json> coreInt(std::string_view s);

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.(inf|Inf|INF) and
// \.(nan|NaN|NAN). Nothing when s is not a float.
std::optional<common::Json> coreFloat(std::string_view s);

// The core-schema value of a plain scalar that is not text (null, a boolean, an
// integer or a float), or nothing for text.
std::optional<common::Json> corePlain(std::string_view s);

}  // namespace specloader
