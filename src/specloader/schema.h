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
#include "specloader/request_shape.h"
#include "specloader/specloader.h"

namespace specloader {

// The input schema of one operation and where its arguments go.
struct toolInput {
  std::shared_ptr<const OperationSchema> schema;
  common::RequestShape shape;  // without method and path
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

// The input schema of an operation whose request is worked out: its parameters and
// the body as the request shows it among the arguments. The schema holds the
// operation's own part and refers to definitions for the rest. cache, if set,
// belongs to the same document as definitions.
common::Result<std::shared_ptr<const OperationSchema>> inputSchemaOf(
    const OperationRequest& request, const std::shared_ptr<const Definitions>& definitions,
    flattenCache* cache = nullptr);

// requestOf then inputSchemaOf: the input schema of an operation from its
// path-level parameters, the operation, the component parameters and the
// document's component schemas (already rewritten to "#/definitions/" references).
common::Result<toolInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                               const std::map<std::string, parameter>& componentParams,
                                               const std::shared_ptr<const Definitions>& definitions,
                                               flattenCache* cache = nullptr);

}  // namespace specloader
