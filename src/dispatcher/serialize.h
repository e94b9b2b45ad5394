// Writing parameter values into a request by location and style. Which bytes are
// escaped depends on the location only (common::escapeFor); how arrays and objects spread
// depends on the style only (one table row per style and explode, serialize.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_text.h"
#include "common/json.h"
#include "common/request_shape.h"
#include "common/result.h"

namespace dispatcher {

// Escaping by location is common's, shared with the masking of secrets in texts.
using common::escapeFor;
using common::Location;

// A name=value pair, both escaped for their location; raw is the name before
// escaping, which orders query pairs.
struct Pair {
  std::string raw;
  std::string name;
  std::string value;
};

// The text of one parameter value in a path or a header (styles simple, label,
// matrix): for a path the segment that replaces its placeholder, escaped; for a
// header the value as sent. A null value is "<nil>".
std::string styledText(const common::ParamShape& p, const common::Json& v, Location where);

// The pairs of one parameter value in a query, a form body or a cookie (styles form,
// spaceDelimited, pipeDelimited, deepObject), appended to out in the order written.
// Null values, elements and members add nothing.
void styledPairs(const common::ParamShape& p, const common::Json& v, Location where, std::vector<Pair>& out);

// The text of a single value: a scalar's request text, anything structured its
// compact JSON (numbers as the scalars' are).
std::string valueText(const common::Json& v);

}  // namespace dispatcher
