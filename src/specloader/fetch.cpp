// Placeholder until document fetching lands.
#include "specloader/specloader.h"

namespace specloader {

common::Result<Loader> FetchFrom(const std::string& baseURL) {
  return common::Error("fetch " + baseURL + "/openapi.json: not implemented");
}

}  // namespace specloader
