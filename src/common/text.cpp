// Placeholder until the text helpers land.
#include "common/text.h"

namespace common {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace common
