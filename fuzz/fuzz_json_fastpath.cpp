// Differential fuzzer: the JSON fast path must read every input exactly as the
// libyaml reading does (same specs, same normalised text, same error text), with one
// documented difference: inside the strings of JSON that the fast path reads, it
// reads DEL, C1 controls, line and paragraph separators, U+FEFF, U+FFFE, U+FFFF and
// escaped surrogate pairs as JSON does. libyaml is then checked on the YAML twin of
// the input (yamlTwinOfJSON), which spells those so that YAML reads them alike.
//
// An input whose first byte is odd drives a generator of near-JSON text instead of
// being read as it is: duplicate members, keys around the 1024-character limit,
// colons on later lines, escapes (surrogate pairs and lone surrogates, YAML-only
// ones), numbers at the edges of int64, uint64 and double, odd white space and deep
// nesting, inside the parts of a document that are read, written raw or skipped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_bytes.h"
#include "specloader/parse.h"
#include "specloader/specloader.h"

namespace {

using fuzzing::Bytes;

const char* const kSpace[] = {"", "", "", " ", "\n", "\r\n", "  \n  ", "\t", "\r", " # c\n"};
const char* const kKeys[] = {"a", "b", "paths", "components", "schemas", "parameters", "/p", "get",
                             "post", "schema", "name", "in", "required", "tags", "requestBody", "content",
                             "application/json", "operationId", "$ref", "A", ""};
const char* const kPieces[] = {"x", "caf\xC3\xA9", "\\n", "\\/", "\\\"", "\\\\", "\\u00e9", "\\u0000",
                               "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\uFFFF", "\\u2028", "\\x41", "\\a",
                               "\\uD83D\\uDE80", "\\ud83d\\u0041", "\\ud83d", "\xC2\x9B", "\xE2\x80\xA9",
                               "\xEF\xBF\xBE",
                               "\\ ", "\t", "\x7F", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",
                               "\xC0\xAF", "\xED\xA0\x80", "\xFF", "#/components/schemas/S", "<&>", "'", ": ", " #"};
const char* const kNumbers[] = {"0", "-0", "1", "1.0", "1E+2", "1e-7", "0.1e-7", "4.9e-324", "1.7976931348623157e308",
                                "1e400", "-1e400", "9223372036854775807", "9223372036854775808",
                                "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                "18446744073709551616", "123456789012345678901234567890", "01", "1.", ".5", "-",
                                "+1", "0x1F", "0o17", "1e", "true", "false", "null", "True", "~", "yes", ".inf",
                                ".nan", "-.Inf"};

void space(Bytes& in, std::string& out) { out += kSpace[in.pick(sizeof kSpace / sizeof *kSpace)]; }

void key(Bytes& in, std::string& out) {
  const unsigned k = in.pick(32);
  out += '"';
  if (k < 21) {
    out += kKeys[k];
  } else if (k < 24) {
    out.append(990 + in.pick(40), 'k');  // around the limit on the key's span
  } else {
    out += kPieces[in.pick(sizeof kPieces / sizeof *kPieces)];
  }
  out += '"';
}

// Generated text stops growing here, so that one input stays quick to read twice.
constexpr std::size_t kMaxGenerated = std::size_t{1} << 18;

void value(Bytes& in, std::string& out, int depth) {
  const unsigned kind = in.empty() || out.size() > kMaxGenerated ? 3 : in.pick(depth > 12 ? 4 : 7);
  switch (kind) {
    case 0: {  // string of pieces
      out += '"';
      for (unsigned n = in.pick(4); n > 0; --n) out += kPieces[in.pick(sizeof kPieces / sizeof *kPieces)];
      out += '"';
      return;
    }
    case 1:
    case 2:
      out += kNumbers[in.pick(sizeof kNumbers / sizeof *kNumbers)];
      return;
    case 3:
      out += "{}";
      return;
    case 4: {  // deep nesting around the depth limit
      const std::size_t n = 990 + in.pick(20);
      out.append(n, '[');
      out.append(n, ']');
      return;
    }
    default:
      break;
  }
  const bool map = kind == 5;
  out += map ? '{' : '[';
  for (unsigned n = in.pick(5), i = 0; i < n; ++i) {
    if (i > 0) {
      space(in, out);
      out += ',';
    }
    space(in, out);
    if (map) {
      key(in, out);
      space(in, out);
      if (in.pick(16) != 0) out += ':';
      space(in, out);
    }
    value(in, out, depth + 1);
  }
  if (in.pick(16) == 0) out += ',';
  space(in, out);
  out += map ? '}' : ']';
}

std::string outcome(const common::Result<std::vector<specloader::ToolSpec>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& s : r.value()) {
    out += s.Name + '\x1e' + s.Method + '\x1e' + s.Path + '\x1e';
    for (const auto& p : s.Shape->params) out += p.name + static_cast<char>('0' + static_cast<int>(p.in)) + '\x1f';
    out += '\x1e';
    for (const auto& t : s.Tags) out += t + '\x1f';
    out += '\x1e';
    out += s.Description + '\x1e' + specloader::InputSchemaText(s) + '\x1d';
  }
  return out;
}

std::string outcome(const common::Result<std::string>& r) { return r ? "ok: " + r.value() : "error: " + r.error().message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  std::string text;
  if (size > 0 && (data[0] & 1) != 0) {
    Bytes in(data + 1, size - 1);
    // A document shape, so that operations, raw schemas and skipped parts all occur.
    space(in, text);
    text += R"({"components": {"schemas": {"S": )";
    value(in, text, 2);
    text += R"(}}, "paths": {"/p/{a}": {"get": {"x": )";
    value(in, text, 4);
    text += R"(, "parameters": [{"name": "a", "in": "path", "required": true, "schema": )";
    value(in, text, 6);
    text += "}]}, ";
    key(in, text);
    space(in, text);
    text += ':';
    value(in, text, 3);
    text += "}}}";
    space(in, text);
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  using specloader::Reader;
  const std::string ref = specloader::jsonFastPathReads(text) ? specloader::yamlTwinOfJSON(text) : text;
  if (outcome(specloader::parseWith(text, Reader::kAuto)) != outcome(specloader::parseWith(ref, Reader::kLibYAML))) {
    __builtin_trap();
  }
  if (outcome(specloader::normalizeSpec(text, Reader::kAuto)) !=
      outcome(specloader::normalizeSpec(ref, Reader::kLibYAML))) {
    __builtin_trap();
  }
  return 0;
}
