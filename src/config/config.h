// The configuration: one environment variable, read once at start-up.
#pragma once

#include <string>

#include "common/result.h"

namespace config {

// Used when KORVAXIS_API_URL is unset or empty.
inline constexpr const char* kDefaultAPIBaseURL = "http://127.0.0.1:8787";

struct Config {
  std::string APIBaseURL;  // exactly as configured, not trimmed

  common::Result<void> Validate() const;
};

// Reads KORVAXIS_API_URL; an unset or empty value gives the default base URL.
common::Result<Config> Load();

}  // namespace config
