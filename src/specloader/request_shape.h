// From the document records to an operation's request shape: which parameters become
// arguments and where they go, and which of the offered media types its body takes.
// Worked out once per operation when the document is read; the input schema
// (schema.cpp) and the dispatcher read the result.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_shape.h"
#include "specloader/document.h"

namespace specloader {

// A parameter that becomes an argument, its reference resolved.
struct declaredParam {
  const parameter* record;
  common::ParamIn in;
};

// The parameters of an operation that become arguments, path-level ones first, in
// declaration order with repeats kept. A reference into "#/components/parameters/"
// is replaced by its target; unresolved references, unknown locations, header
// parameters named Accept, Content-Type or Authorization (any case), header and
// cookie names that are no HTTP token, and header or cookie parameters named like a
// path or query parameter are left out.
std::vector<declaredParam> declaredParams(const std::vector<parameter>& pathLevel, const operation& op,
                                          const std::map<std::string, parameter>& componentParams);

// The shapes of the kept parameters, one per name and location; the last
// declaration's style and explode stand.
std::vector<common::ParamShape> paramShapes(const std::vector<declaredParam>& params);

// What a body schema holds at its top.
enum class bodyKind { kObject, kArray, kScalar };

// The body an operation sends, chosen from the offered media types in this order:
// JSON itself (application/json, with parameters or in any case); a JSON-structured
// type (application/...+json: the first whose shape fits, json-patch+json for arrays
// and the merge-patch types for objects, else the first); form-urlencoded;
// multipart/form-data; text/plain. A JSON schema that is not an object makes the
// whole body one argument. media is null when nothing offered can be sent.
struct bodyChoice {
  const mediaType* media = nullptr;
  common::BodyForm form = common::BodyForm::kNone;
  std::string contentType;
};
bodyChoice chooseBody(const requestBody& body, const std::function<bodyKind(const mediaType&)>& kindOf);

// The name of the argument that holds a whole body: the operation's
// "x-codegen-request-body-name" or "x-body-name", else "body"; "requestBody" when a
// parameter already has that name.
std::string wholeBodyName(const operation& op, const std::vector<declaredParam>& params);

// True when the body's "required" is true.
bool bodyRequired(const requestBody& body);

// The media type's "encoding" member, by property name (ascending).
std::vector<common::PropertyEncoding> propertyEncodings(const mediaType& media);

}  // namespace specloader
