// Differential fuzzer: wherever the block-YAML fast path reads a text, its events must
// be libyaml's, and the whole reading (specs, normalised text, error text) must be
// the libyaml reading's.
//
// An input whose first byte is 0x80 or above drives a generator of near-block-YAML text
// instead of being read as it is: indentation that steps in, out and off by one,
// keys and values of every scalar style, scalars over several lines with blank and
// comment lines between, block scalar headers, flow sequences, comments, document
// markers and the characters the fast path declines, inside a document shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bytes.h"
#include "specloader/parse.h"
#include "specloader/specloader.h"
#include "support/yaml_events_dump.h"

namespace {

using fuzzing::Bytes;

template <std::size_t N>
const char* choose(Bytes& in, const char* const (&from)[N]) {
  return from[in.pick(N)];
}

// Mostly what the fast path reads, with a rarer pick among what it must decline or
// libyaml refuses.
const char* const kKeys[] = {"a", "b", "paths", "components", "schemas", "parameters", "/p/{a}", "get", "name",
                             "in", "required", "schema", "type", "description", "'q'", "\"d\\u0041\"", "''",
                             "x-y:z", "-k", "?k", ":k", "k#", "200", "~", "true", "'a''b'", "a b", "a"};
const char* const kOddKeys[] = {"a ", "&a k", "!t k", "[k]", "{k}", "\"k\\\n\"", "k\t", "? k", "- k", "#k", "",
                                "'k", "a: b"};
const char* const kPlain[] = {"x", "text with words", "-1", "0x1F", "1.5e3", ".inf", "null", "~", "true", "yes",
                              "a#b", "a #c", "a:b", "-x", "?x", ":x", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "x ]",
                              "x,y", "a  ", "[]", "{}", "[a, 'b', \"c\"]", "[ a ,b ]", "[-1, x y]", "'it''s'", "''",
                              "' a '", "'a' #c", "\"\\t\\u00e9\\x41\\U0001F600\"", "\"\\/\\N\\_\\L\\P\\ \"", "'#'",
                              "\"a'b\"", "'a\"b'", "x # c", "http://h/p?q=1&r", "{a: b}", "[[a]]",
                              "{a: [b, 'c'], \"d\": {e: -1}}", "{ $ref: '#/x' }", "[{}, [], {a: []}]"};
const char* const kOddPlain[] = {"\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF", "\xFF", "a\tb", "a\rb", "a: b", "a:",
                                 "- x", "? x", ": x", "@x", "`x", "%x", "[a,]", "[a:b]", "{a:b}", "{a: }", "[a, , b]",
                                 "{a: b c: d}", "{a: b\n}", "[a, [b]", "{a: b}}", "&x y",
                                 "*x", "!!str y", "'a'b", "\"\\q\"", "\"\\ud800\"", "\"a\\\n b\"", "'", "\"",
                                 "[a", "'a'# c"};
const char* const kHeaders[] = {"|", ">", "|-", ">-", "|+", ">+", "| # c", ">  "};
const char* const kOddHeaders[] = {"|2", ">1-", "|x", "|#c", "|-+"};
const char* const kLines[] = {"more", "more words  ", "- dash", "'", "\"", "x'", "y\"", "''", "a #c", "#not",
                              "  deeper", "k: v", "x\\", "*"};

// Generated text stops growing here, so that one input stays quick to read twice.
constexpr std::size_t kMaxGenerated = std::size_t{1} << 16;

template <std::size_t N, std::size_t M>
const char* mostly(Bytes& in, const char* const (&good)[N], const char* const (&odd)[M]) {
  return in.pick(16) == 0 ? choose(in, odd) : choose(in, good);
}

void indentTo(std::string& out, int n) { out.append(static_cast<std::size_t>(n > 0 ? n : 0), ' '); }

// Lines that may go on with a scalar: text at about indent, blank and comment lines.
void lines(Bytes& in, std::string& out, int indent, unsigned most) {
  for (unsigned n = in.pick(most + 1); n > 0; --n) {
    const unsigned k = in.pick(8);
    if (k == 0) {
      indentTo(out, static_cast<int>(in.pick(indent + 3)));  // blank, perhaps with blanks
    } else if (k == 1) {
      indentTo(out, indent);
      out += "# c";
    } else {
      indentTo(out, indent + (in.pick(8) == 0 ? static_cast<int>(in.pick(4)) - 2 : 0));
      out += choose(in, kLines);
    }
    out += '\n';
  }
}

void block(Bytes& in, std::string& out, int indent, int depth);

// A value after "key:" or "- " of a collection at indent: on the line, over several
// lines, or as a block below.
void value(Bytes& in, std::string& out, int indent, int depth) {
  const unsigned k = in.empty() || out.size() > kMaxGenerated ? 0 : in.pick(depth > 8 ? 9 : 12);
  if (k < 5) {  // on the line, perhaps going on
    out += ' ';
    out += mostly(in, kPlain, kOddPlain);
    out += '\n';
    if (k == 4) lines(in, out, indent + 1 + static_cast<int>(in.pick(3)), 3);
    return;
  }
  if (k < 7) {  // quoted over several lines
    const char* quote = k == 5 ? "'" : "\"";
    out += ' ';
    out += quote;
    out += "start ";
    out += '\n';
    lines(in, out, indent + 1 + static_cast<int>(in.pick(3)), 3);
    indentTo(out, indent + 1 + static_cast<int>(in.pick(2)));
    out += "end";
    out += quote;
    out += '\n';
    return;
  }
  if (k < 9) {  // a block scalar
    out += ' ';
    out += in.pick(16) == 0 ? choose(in, kOddHeaders) : choose(in, kHeaders);
    out += '\n';
    const int at = indent + 1 + static_cast<int>(in.pick(3));
    if (in.pick(4) == 0) out += '\n';
    for (unsigned n = in.pick(5); n > 0; --n) {
      indentTo(out, at + (in.pick(4) == 0 ? static_cast<int>(in.pick(3)) : 0) - (in.pick(16) == 0 ? 1 : 0));
      out += choose(in, kLines);
      out += '\n';
      if (in.pick(4) == 0) out += in.pick(2) == 0 ? "\n" : "   \n";
    }
    return;
  }
  out += in.pick(8) == 0 ? " # c\n" : "\n";
  if (in.pick(6) == 0) out += "\n";
  // Deeper, or a sequence at the key's own column.
  block(in, out, indent + static_cast<int>(in.pick(4)), depth + 1);
}

// A block mapping or sequence at indent.
void block(Bytes& in, std::string& out, int indent, int depth) {
  const bool seq = in.pick(3) == 0;
  for (unsigned n = 1 + in.pick(4), i = 0; i < n; ++i) {
    const int shift = in.pick(24) == 0 ? static_cast<int>(in.pick(3)) - 1 : 0;
    indentTo(out, indent + shift);
    if (seq) {
      const int gap = in.pick(6) == 0 ? 3 : 1;
      out += '-';
      out.append(static_cast<std::size_t>(gap), ' ');
      const unsigned k = in.pick(4);
      if (k == 0) {  // a mapping on the dash's line
        out += mostly(in, kKeys, kOddKeys);
        out += ':';
        value(in, out, indent + 1 + gap, depth + 1);
        continue;
      }
      if (k == 1 && depth < 8) {  // a sequence on the dash's line
        out += "- ";
        out += mostly(in, kPlain, kOddPlain);
        out += '\n';
        continue;
      }
      out.pop_back();
      value(in, out, indent, depth);
    } else {
      out += mostly(in, kKeys, kOddKeys);
      out += ':';
      value(in, out, indent, depth);
    }
    if (in.pick(16) == 0) out += "# top\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  std::string text;
  if (size > 0 && data[0] >= 0x80) {
    Bytes in(data + 1, size - 1);
    if (in.pick(8) == 0) text += "---\n";
    // A document shape, so that operations, raw schemas and skipped parts all occur.
    text += "openapi: 3.0.0\ncomponents:\n  schemas:\n    S:\n";
    block(in, text, 6, 3);
    text += "paths:\n  /p/{a}:\n    get:\n      parameters:\n      - name: a\n        in: path\n        schema:\n";
    block(in, text, 10, 6);
    text += "      x:\n";
    block(in, text, 8, 4);
    if (in.pick(8) == 0) text += choose(in, kLines);
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  const auto fast = testsupport::fastEvents(text);
  if (fast && *fast != testsupport::libyamlEvents(text)) __builtin_trap();
  using specloader::Reader;
  auto outcome = [&](Reader how) {
    std::string out;
    auto r = specloader::parseWith(text, how);
    if (!r) {
      out = "error: " + r.error().message();
    } else {
      for (const auto& s : r.value()) {
        out += s.Name + '\x1e' + s.Path + '\x1e' + specloader::InputSchemaText(s) + '\x1d';
      }
    }
    auto n = specloader::normalizeSpec(text, how);
    return out + '\x1c' + (n ? n.value() : "error: " + n.error().message());
  };
  if (outcome(Reader::kAuto) != outcome(Reader::kLibYAML)) __builtin_trap();
  return 0;
}
