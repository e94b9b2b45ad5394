// A base URL that operation calls go to, when the document gives it (its first
// servers entry) rather than the configuration.
#pragma once

#include <string>

namespace common {

struct BaseURL {
  std::string url;     // without its query, trailing "/" removed
  std::string query;   // after "?", sent first in every call's query; empty when none
  std::string origin;  // "scheme://host:port" of url, lower-cased
  // Why there is no usable base URL (calls fail with it); empty when url is usable.
  std::string error;
};

}  // namespace common
