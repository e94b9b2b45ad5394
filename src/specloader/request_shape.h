// From the document records to an operation's request shape: which parameters become
// arguments and where they go, which of the offered media types its body takes and
// how the body shows among the arguments. Worked out once per operation when the
// document is read (requestOf); the input schema (schema.cpp) and the dispatcher read
// the result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_shape.h"
#include "common/result.h"
#include "specloader/body_schema.h"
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

// The body an operation sends, chosen from the offered media types in this order:
// JSON itself (application/json, with parameters or in any case); a JSON-structured
// type (application/...+json: the first whose shape fits, json-patch+json for arrays
// and the merge-patch types for objects, else the first); form-urlencoded;
// multipart/form-data; text/plain; XML (isXMLType); bytes (isBinaryMedia); any other
// text/* type. A JSON schema that is not an object makes the whole body one argument,
// as text, XML and bytes always are. media is null when nothing offered can be sent.
struct bodyChoice {
  const mediaType* media = nullptr;
  common::BodyForm form = common::BodyForm::kNone;
  std::string contentType;
  std::vector<std::string> offered;  // kWholeBinary: every binary type offered, contentType first
};
bodyChoice chooseBody(const requestBody& body, const std::function<bodyKind(const mediaType&)>& kindOf);

// Whether a media type's essence is XML: application/xml, text/xml, any type ending
// in "+xml".
bool isXMLType(std::string_view essence);

// Whether a media type offered carries bytes: application/octet-stream, pdf, zip,
// image/*, audio/*, video/*, a wildcard type; any type whose schema says "format":
// "binary"; and, without a schema, any type that is not text-like (text/*, JSON,
// XML, form, multipart, JavaScript).
bool isBinaryMedia(std::string_view type, const mediaType& media);

// The name of the argument that holds a whole body: the operation's
// "x-codegen-request-body-name" or "x-body-name", else "body"; "requestBody" when a
// parameter already has that name.
std::string wholeBodyName(const operation& op, const std::vector<declaredParam>& params);

// True when the body's "required" is true.
bool bodyRequired(const requestBody& body);

// The media type's "encoding" member, by property name (ascending).
std::vector<common::PropertyEncoding> propertyEncodings(const mediaType& media);

// How the chosen body shows among the operation's arguments.
enum class bodyArguments {
  kNone,       // no body schema to show: no body, nothing sendable, or no schema
  kWhole,      // one argument holds the whole body (shape.body.argument)
  kFlattened,  // the body's properties join the arguments
  kAllOf,      // the body's schema is kept whole beside the parameters
};

// Everything an operation's call and its input schema need of its request, worked
// out once.
struct OperationRequest {
  std::vector<declaredParam> params;  // the parameters that become arguments
  common::RequestShape shape;         // parameters and body, without method and path
  const mediaType* bodyMedia = nullptr;  // the media type chosen; null when none is
  bodyArguments body = bodyArguments::kNone;
  bool bodyRequired = false;  // kWhole: the document requires the body
  // The chosen media type's schema with its references rewritten (kWhole as JSON,
  // kFlattened, kAllOf). Held apart, so that flat's views stay put when the record
  // moves.
  std::unique_ptr<const std::string> bodySchema;
  flatSchema flat;  // kFlattened: properties view into *bodySchema and the definitions
};

// The request of op: its parameters (path-level ones first) and its body. memo keeps
// flattening results across the operations of one document.
OperationRequest requestOf(const std::vector<parameter>& pathLevel, const operation& op,
                           const std::map<std::string, parameter>& componentParams, const Definitions& definitions,
                           flattenMemo& memo);

}  // namespace specloader
