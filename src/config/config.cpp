#include "config/config.h"

#include <cstdlib>

namespace config {

common::Result<void> Config::Validate() const {
  if (APIBaseURL.empty()) return common::Error("KORVAXIS_API_URL must not be empty");
  return {};
}

common::Result<Config> Load() {
  Config c;
  const char* v = std::getenv("KORVAXIS_API_URL");
  c.APIBaseURL = (v != nullptr && *v != '\0') ? v : kDefaultAPIBaseURL;
  if (auto r = c.Validate(); !r) return r.error();
  return c;
}

}  // namespace config
