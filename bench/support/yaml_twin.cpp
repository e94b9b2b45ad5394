/*
 * Parses the JSON into a tree, walks it depth first and turns each value into libyaml emitter
 * events, whose bytes a write callback appends to one string. The emitter accepts events only in
 * grammar order: stream start, document start, root node, then the two ends. Since nlohmann's
 * default object is a sorted map, members come out in key order and a repeated key appears once.
 */
#include "support/yaml_twin.h"

#include <yaml.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace benchsupport {
namespace {

// Strings that a plain scalar could turn into something else are quoted.
bool mayResolve(const std::string& s) {
  // The first character alone decides, so "true" is quoted and so is "name", while "get" may stay
  // plain.
  return s.empty() || std::strchr("-+.0123456789~nNtTfFyYoO<", s[0]) != nullptr;
}

void emitScalar(yaml_emitter_t* e, const std::string& text, bool plainOK) {
  yaml_event_t ev;
  // With plainOK false, an untagged scalar can only be written quoted.
  yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
                               static_cast<int>(text.size()), plainOK ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE);
  // The emitter takes over the event whether or not it succeeds, so no yaml_event_delete follows.
  yaml_emitter_emit(e, &ev);
}

void emitNode(yaml_emitter_t* e, const nlohmann::json& v) {
  yaml_event_t ev;
  if (v.is_object()) {
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    yaml_emitter_emit(e, &ev);
    for (const auto& [k, child] : v.items()) {
      emitScalar(e, k, !mayResolve(k));
      emitNode(e, child);
    }
    yaml_mapping_end_event_initialize(&ev);
    yaml_emitter_emit(e, &ev);
  } else if (v.is_array()) {
    yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    yaml_emitter_emit(e, &ev);
    for (const auto& child : v) emitNode(e, child);
    yaml_sequence_end_event_initialize(&ev);
    yaml_emitter_emit(e, &ev);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    emitScalar(e, s, !mayResolve(s));
  } else {
    // Numbers, booleans and null must stay plain, since quotes would make them strings.
    emitScalar(e, v.dump(), true);
  }
}

}  // namespace

std::string yamlTwin(const std::string& json) {
  const auto doc = nlohmann::json::parse(json);
  std::string out;
  yaml_emitter_t e;
  yaml_emitter_initialize(&e);
  yaml_emitter_set_output(
      &e,
      [](void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
        return 1;
      },
      &out);
  yaml_emitter_set_unicode(&e, 1);
  yaml_emitter_set_width(&e, -1);
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  yaml_emitter_emit(&e, &ev);
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  yaml_emitter_emit(&e, &ev);
  emitNode(&e, doc);
  yaml_document_end_event_initialize(&ev, 1);
  yaml_emitter_emit(&e, &ev);
  yaml_stream_end_event_initialize(&ev);
  yaml_emitter_emit(&e, &ev);
  yaml_emitter_delete(&e);
  return out;
}

}  // namespace benchsupport
