// The steps of Parse, exposed to the package's tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "specloader/document.h"

namespace specloader {

// Reads JSON or YAML bytes and writes the tree as compact JSON in the system's
// encoding (members sorted). Errors read "parse spec: ..." or "normalize spec: ...".
common::Result<std::string> normalizeSpec(std::string_view data);

// Reads JSON or YAML bytes into the document records. Errors read "parse spec: ...",
// "normalize spec: ..." or "decode spec: ...". A null document decodes as empty.
// Pruned reading (the default) builds only what the records read and writes raw-JSON
// fields directly; the result is the same as the full reading's.
common::Result<document> decodeDocument(std::string_view data, bool pruned = true);

// The tool name: the operationId verbatim, else "<method in lower case>_<pathToToolName>".
std::string toolName(const operation& op, std::string_view method, std::string_view path);

// "/" and ":" become "_", braces are dropped, then leading and trailing "_" are trimmed.
std::string pathToToolName(std::string_view path);

// Trimmed summary and description, joined by a blank line when both are present.
std::string combineDocs(std::string_view summary, std::string_view description);

}  // namespace specloader
