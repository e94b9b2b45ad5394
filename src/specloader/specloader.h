// Fetching the upstream OpenAPI document and turning its operations into tool specs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace specloader {

// One API operation as a tool. A plain value, never changed once built.
struct ToolSpec {
  std::string Name;
  std::string Method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string Path;    // the path template exactly as the key in "paths"
  std::vector<std::string> PathParams;
  std::vector<std::string> QueryParams;
  std::vector<std::string> Tags;
  std::string Description;
  std::string InputSchema;  // raw JSON text
};

// The result of one fetch.
struct Loader {
  std::vector<ToolSpec> Specs;
  std::string Raw;  // the response body exactly as read
};

// GET <baseURL without trailing "/">/openapi.json with a 5-second overall limit,
// then Parse.
common::Result<Loader> FetchFrom(const std::string& baseURL);

// The fetch part of FetchFrom: the body of the 200 response, or FetchFrom's errors.
common::Result<std::string> FetchRaw(const std::string& baseURL);

// Reads a JSON or YAML OpenAPI document into tool specs, in path then method order.
common::Result<std::vector<ToolSpec>> Parse(std::string_view data);

}  // namespace specloader
