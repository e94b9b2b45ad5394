// The OpenAPI document records that operation extraction and input-schema building
// read. Raw-JSON fields hold the member's value as compact JSON text in the system's
// encoding (members sorted, our escaping); an absent member leaves them empty.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/result.h"
#include "specloader/specloader.h"

namespace specloader {

struct parameter {
  std::string Ref;  // "$ref"
  std::string Name;
  std::string In;
  bool Required = false;
  std::string Description;
  std::string Schema;  // raw JSON
};

struct mediaType {
  std::string Schema;  // raw JSON
};

struct requestBody {
  std::string Ref;  // "$ref"
  std::map<std::string, mediaType> Content;
};

struct operation {
  std::string OperationID;
  std::string Summary;
  std::string Description;
  std::vector<std::string> Tags;
  std::vector<parameter> Parameters;
  std::optional<requestBody> RequestBody;
};

struct pathItem {
  std::vector<parameter> Parameters;
  std::optional<operation> Get, Post, Put, Patch, Delete;
};

struct components {
  std::map<std::string, std::string> Schemas;  // name -> raw JSON
  std::map<std::string, parameter> Parameters;
  std::map<std::string, requestBody> RequestBodies;  // "requestBodies"
};

struct document {
  std::map<std::string, pathItem> Paths;
  components Components;
};

// The input schema of one operation and where its arguments go.
struct toolInput {
  std::shared_ptr<const OperationSchema> schema;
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

// The request body's JSON entry: "application/json" itself, or else the first entry
// (byte-wise order) whose type, lower-cased, cut at ";" and trimmed, is
// application/json ("application/json; charset=utf-8"). Vendor types such as
// application/vnd.x+json and merge-patch need a Content-Type of their own and are
// not taken. Null when there is none.
const mediaType* jsonMediaType(const requestBody& body);

// Replaces every "#/components/schemas/" in text by "#/definitions/".
std::string rewriteComponentRefs(const std::string& text);

}  // namespace specloader
