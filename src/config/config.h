// The configuration: one environment variable, read once at start-up.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace config {

// Used when KORVAXIS_API_URL is unset or empty.
inline constexpr const char* kDefaultAPIBaseURL = "http://127.0.0.1:8787";

struct Config {
  std::string APIBaseURL;  // exactly as configured, not trimmed
  std::size_t MaxResultBytes = 0;  // KORVAXIS_MAX_RESULT_BYTES; 0: results are not cut

  common::Result<void> Validate() const;
};

// Reads KORVAXIS_API_URL; an unset or empty value gives the default base URL.
common::Result<Config> Load();

// The value of KORVAXIS_MAX_RESULT_BYTES: unset (null) or empty gives 0; otherwise a
// whole number of bytes from 1 to 2^40, digits only.
common::Result<std::size_t> ParseMaxResultBytes(const char* value);

}  // namespace config
