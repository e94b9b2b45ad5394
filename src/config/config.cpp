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
  auto cap = ParseMaxResultBytes(std::getenv("KORVAXIS_MAX_RESULT_BYTES"));
  if (!cap.ok()) return cap.error();
  c.MaxResultBytes = cap.value();
  return c;
}

common::Result<std::size_t> ParseMaxResultBytes(const char* value) {
  constexpr std::size_t kMax = std::size_t{1} << 40;
  if (value == nullptr || *value == '\0') return std::size_t{0};
  std::size_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > kMax) {
      n = 0;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(*p - '0');
  }
  if (n == 0 || n > kMax) {
    return common::Error("KORVAXIS_MAX_RESULT_BYTES must be a whole number of bytes from 1 to 1099511627776");
  }
  return n;
}

}  // namespace config
