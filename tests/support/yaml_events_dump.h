// The node events of a YAML text as text, from the block-YAML fast path and from
// libyaml, for the tests and the fuzzer that compare the two.
#pragma once

#include <yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "specloader/yaml_events.h"

namespace testsupport {

inline void describe(std::string& out, yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style) {
  out += std::to_string(static_cast<int>(type));
  if (type == YAML_SCALAR_EVENT) {
    out += ':' + std::to_string(static_cast<int>(style)) + ':' + std::to_string(text.size()) + ':';
    out.append(text);
  }
  out += '\n';
}

// The node events of the fast path, or nothing where it declines.
inline std::optional<std::string> fastEvents(std::string_view text) {
  std::string out;
  auto emit = [](void* sink, yaml_event_type_t type, std::string_view t, yaml_scalar_style_t style) {
    describe(*static_cast<std::string*>(sink), type, t, style);
    return true;
  };
  specloader::YAMLScanner scanner(text, emit, &out);
  if (!scanner.run()) return std::nullopt;
  return out;
}

// The node events of libyaml, with anchors, tags and a second document shown, or
// its error.
inline std::string libyamlEvents(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  int documents = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      out += std::string("error: ") + (parser.problem != nullptr ? parser.problem : "?");
      break;
    }
    const yaml_event_type_t type = ev.type;
    if (type == YAML_DOCUMENT_START_EVENT && ++documents > 1) out += "second document\n";
    if (type == YAML_SCALAR_EVENT) {
      if (ev.data.scalar.anchor != nullptr || ev.data.scalar.tag != nullptr) out += "anchor or tag\n";
      describe(out, type,
               std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length),
               ev.data.scalar.style);
    } else if (type == YAML_ALIAS_EVENT || type == YAML_SEQUENCE_START_EVENT || type == YAML_SEQUENCE_END_EVENT ||
               type == YAML_MAPPING_START_EVENT || type == YAML_MAPPING_END_EVENT) {
      if ((type == YAML_SEQUENCE_START_EVENT && ev.data.sequence_start.tag != nullptr) ||
          (type == YAML_MAPPING_START_EVENT && ev.data.mapping_start.tag != nullptr)) {
        out += "tag\n";
      }
      describe(out, type, {}, YAML_ANY_SCALAR_STYLE);
    }
    yaml_event_delete(&ev);
    if (type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace testsupport
