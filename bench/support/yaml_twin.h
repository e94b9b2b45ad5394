// The block-style YAML twin of a JSON document, for the YAML side of the benchmarks.
#pragma once

#include <string>

namespace benchsupport {

// The JSON text rewritten as block-style YAML: strings a plain scalar could read as
// something else are quoted, lines are never folded.
std::string yamlTwin(const std::string& json);

}  // namespace benchsupport
