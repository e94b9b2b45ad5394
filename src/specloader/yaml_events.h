// The block-YAML fast path: a scanner for the YAML that descriptions are usually
// written in, handing the same events libyaml would give to the tree reader.
//
// libyaml spends most of a YAML start-up in its own scanner. YAMLScanner reads block
// mappings and sequences (indentless sequences under a key and sequences opened on a
// dash's line included), plain and quoted scalars (folded over lines), literal and
// folded block scalars, and flow collections that close on the line they open. It
// declines whatever it cannot decide exactly as libyaml would, and the caller then
// reads the bytes with libyaml, whose verdict and error text stand:
// - a byte outside printable ASCII, the line feed and well-formed UTF-8, a tab, a
//   carriage return, a C1 control, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF;
// - a top level that is not a block mapping, directives, a document marker but one
//   leading "---", a second document, nesting deeper than 1000 collections;
// - anchors, aliases, tags, complex keys, block scalars with an indentation
//   indicator, a key on more than one line or more than 1000 bytes long, blanks
//   between a key and its colon, an escaped line break, a quoted scalar's line not
//   deeper than its collection, flow collections over several lines, an empty entry
//   or a colon or '#' in a plain scalar inside one;
// - anything libyaml would refuse, and every failure of the event consumer.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace specloader {

class YAMLScanner {
 public:
  // Gets every node event: the type, a scalar's text and style; false from it ends
  // the scan. The text lives until the call returns.
  using Emit = bool (*)(void* sink, yaml_event_type_t type, std::string_view text, yaml_scalar_style_t style);

  YAMLScanner(std::string_view data, Emit emit, void* sink)
      : data_(data.data()), end_(data.data() + data.size()), emit_(emit), sink_(sink) {}

  // True when the scanner read all of data and every event was taken.
  bool run();

 private:
  enum class KeyAt { kKey, kNotKey, kDecline };

  bool nextContent(const char* from);
  bool advancePast(const char* s);
  bool dash() const;
  KeyAt key(const char* q, std::string_view& text, yaml_scalar_style_t& style, const char*& after);
  bool mapping(std::ptrdiff_t indent, const char* keyPos);
  bool sequence(std::ptrdiff_t indent, const char* dashPos);
  bool below(std::ptrdiff_t indent, bool mappingValue);
  bool node(std::ptrdiff_t parentIndent);
  bool value(const char* q, std::ptrdiff_t blockIndent);
  bool plain(const char* q, std::ptrdiff_t blockIndent);
  bool blockScalar(const char* q, std::ptrdiff_t blockIndent);
  bool quoted(const char* q, std::ptrdiff_t blockIndent, bool oneLine, std::string_view& text, const char*& after);
  bool escape(const char*& s);
  bool flow(const char*& s);
  bool flowScalar(const char*& s, bool isKey);
  bool scalar(std::string_view text, yaml_scalar_style_t style) {
    return emit_(sink_, YAML_SCALAR_EVENT, text, style);
  }
  // A collection's start or end. Nesting deeper than any reader takes is declined
  // here too, so that the scanner's recursion stays bounded whatever the consumer.
  bool event(yaml_event_type_t type) {
    if (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT) {
      if (++depth_ > common::kMaxJSONDepth) return false;
    } else {
      --depth_;
    }
    return emit_(sink_, type, {}, YAML_ANY_SCALAR_STYLE);
  }

  const char* const data_;
  const char* const end_;
  Emit emit_;
  void* sink_;
  // The current content line: where it starts, its first non-blank, its indentation;
  // eof_ once no content line is left.
  const char* line_ = nullptr;
  const char* at_ = nullptr;
  std::ptrdiff_t indent_ = 0;
  bool eof_ = false;
  std::size_t depth_ = 0;  // open collections
  std::string buf_;  // a quoted scalar's text when it holds escapes or line breaks
};

// True when data holds only what the scanner reads: printable ASCII, line feeds and
// well-formed UTF-8 outside the characters it declines.
bool yamlFastPathText(std::string_view data);

}  // namespace specloader
