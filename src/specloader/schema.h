// Building each operation's input schema (a self-contained JSON Schema) from the
// document records, and the reference rewriting it relies on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/request_shape.h"
#include "common/result.h"
#include "specloader/document.h"
#include "specloader/specloader.h"

namespace specloader {

// The input schema of one operation and where its arguments go.
struct toolInput {
  std::shared_ptr<const OperationSchema> schema;
  common::RequestShape shape;  // without method and path
  std::vector<std::string> pathParams;  // encounter order, repeats kept
  std::vector<std::string> queryParams;
};

// Flattening results of component schemas, kept across the operations of one
// document so that request bodies reaching the same definitions flatten them once.
// Belongs to one thread and to one Definitions.
class flattenCache {
 public:
  flattenCache();
  ~flattenCache();
  flattenCache(const flattenCache&) = delete;
  flattenCache& operator=(const flattenCache&) = delete;

  struct memo;
  std::unique_ptr<memo> results;
};

// Builds the input schema of an operation from its path-level parameters, the
// operation, the component parameters and the document's component schemas
// (already rewritten to "#/definitions/" references). The schema holds the
// operation's own part and refers to definitions for the rest.
common::Result<toolInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                               const std::map<std::string, parameter>& componentParams,
                                               const std::shared_ptr<const Definitions>& definitions,
                                               flattenCache* cache = nullptr);

// Replaces every "#/components/schemas/" in text by "#/definitions/".
std::string rewriteComponentRefs(const std::string& text);

}  // namespace specloader
