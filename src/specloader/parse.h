// The steps of Parse, exposed to the package's tests and benchmarks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "specloader/document.h"
#include "specloader/specloader.h"

namespace specloader {

// How the bytes are read. kAuto lets the JSON fast path read strict JSON and the YAML
// fast path the common block YAML, and hands everything they decline to libyaml,
// with the same results; kLibYAML always uses libyaml (the reference the fast paths
// are checked against).
enum class Reader { kAuto, kLibYAML };

// Reads JSON or YAML bytes and writes the tree as compact JSON in the system's
// encoding (members sorted). Errors read "parse spec: ..." or "normalize spec: ...".
common::Result<std::string> normalizeSpec(std::string_view data, Reader how = Reader::kAuto);

// A request body given as a reference into "#/components/requestBodies/" is
// replaced by the component body of that name, one hop (the component's own "$ref"
// is not followed), as parameter references are resolved. A reference of another
// form or to a missing body leaves the body as written, without content.
void resolveBodyRef(std::optional<requestBody>& body, const std::map<std::string, requestBody>& bodies);

// ToolSpec::Answers of an operation: the binary media types of its success answers,
// or of its "default" answer where it declares no success status. An answer given
// by reference into "#/components/responses/" is the component response of that
// name, one hop; a reference of another form or to a missing response counts as
// the answer as written.
std::vector<std::string> answerTypes(const operation& op, const std::map<std::string, response>& shared);

// Reads JSON or YAML bytes into the document records. Errors read "parse spec: ...",
// "normalize spec: ..." or "decode spec: ...". A null document decodes as empty.
// Pruned reading (the default) builds only what the records read and writes raw-JSON
// fields directly; the result is the same as the full reading's.
common::Result<document> decodeDocument(std::string_view data, bool pruned = true, Reader how = Reader::kAuto);

// decodeDocument (pruned, kAuto) for bytes whose first step, the fast path building
// the records, has already run and failed; builderDeclined is whether the record
// builder declined. The result or error is decodeDocument's.
common::Result<document> decodeDocumentAfterFastRecords(std::string_view data, bool builderDeclined);

// The tool specs of a document's records (Parse after the reading); the records are
// used up.
common::Result<std::vector<ToolSpec>> specsOfDocument(document& doc);

// Parse with a chosen reader.
common::Result<std::vector<ToolSpec>> parseWith(std::string_view data, Reader how);

// True when the JSON fast path reads data by itself, without handing it to libyaml.
bool jsonFastPathReads(std::string_view data);

// True when the YAML fast path reads data by itself, without handing it to libyaml.
bool yamlFastPathReads(std::string_view data);

// The JSON text that libyaml reads as the fast path reads data: inside strings, DEL,
// the C1 controls, U+2028, U+2029, U+FEFF, U+FFFE and U+FFFF written raw become \u
// escapes, and escaped surrogate pairs become the character written raw; outside
// strings, tabs become blanks. Everything else is copied. Meant for strict JSON, which the fast path reads.
std::string yamlTwinOfJSON(std::string_view data);

// The tool name: the operationId verbatim, else "<method in lower case>_<pathToToolName>".
std::string toolName(const operation& op, std::string_view method, std::string_view path);

// "/" and ":" become "_", braces are dropped, then leading and trailing "_" are trimmed.
std::string pathToToolName(std::string_view path);

// Trimmed summary and description, joined by a blank line when both are present.
std::string combineDocs(std::string_view summary, std::string_view description);

// What the raw JSON of a document's "info" says of the API (its "title", when text).
APIInfo apiInfo(std::string_view info);

}  // namespace specloader
