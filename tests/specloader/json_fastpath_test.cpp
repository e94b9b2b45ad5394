// The JSON fast path against the libyaml reading: every real document and a table of
// boundary cases give the same specs, the same normalised text and the same errors
// whichever reader runs, and the fast path reads exactly the cases it is meant to.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "specloader/parse.h"
#include "specloader/specloader.h"
#include "support/request_shapes.h"

namespace specloader {
namespace {

namespace fs = std::filesystem;

const fs::path kModules = fs::path(KORVAXIS_SOURCE_DIR) / "tests/fixtures/npm/node_modules";

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every field of every spec, or the error text.
std::string outcome(const common::Result<std::vector<ToolSpec>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  auto list = [&](const std::vector<std::string>& v) {
    for (const auto& s : v) out += s + '\x1f';
    out += '\x1e';
  };
  for (const auto& s : r.value()) {
    out += s.Name + '\x1e' + s.Method + '\x1e' + s.Path + '\x1e';
    out += testsupport::shapeText(*s.Shape) + '\x1e';
    list(s.Tags);
    out += s.Description + '\x1e' + InputSchemaText(s) + '\x1d';
  }
  return out;
}

std::string outcome(const common::Result<std::string>& r) { return r ? "ok: " + r.value() : "error: " + r.error().message(); }

// What libyaml is checked on: the text itself, or, where the fast path reads it, its
// YAML twin. Inside strings the fast path reads characters and escapes that YAML
// refuses or folds (DEL, C1 controls, line and paragraph separators, U+FEFF, U+FFFE,
// U+FFFF, escaped surrogate pairs) as JSON does; the twin spells them so that
// libyaml reads them the same way. That is the one difference between the readers.
std::string reference(const std::string& text) { return jsonFastPathReads(text) ? yamlTwinOfJSON(text) : text; }

// The same specs (or error) and the same normalised text (or error) from both readers.
void expectSameReading(const std::string& text) {
  const std::string ref = reference(text);
  EXPECT_EQ(outcome(parseWith(text, Reader::kAuto)), outcome(parseWith(ref, Reader::kLibYAML)));
  EXPECT_EQ(outcome(normalizeSpec(text, Reader::kAuto)), outcome(normalizeSpec(ref, Reader::kLibYAML)));
}

TEST(JSONFastPath, RealDocumentsReadAlike) {
  if (!fs::exists(kModules)) GTEST_SKIP() << "fixture documents not installed (run `make fixtures`)";
  int read = 0;
  int declined = 0;
  std::string declinedNames;
  for (const auto& e : fs::recursive_directory_iterator(kModules)) {
    const fs::path& p = e.path();
    const std::string ext = p.extension().string();
    if (!e.is_regular_file() || (ext != ".json" && ext != ".yaml" && ext != ".yml")) continue;
    const std::string name = p.filename().string();
    // The dereferenced GitHub descriptions (60-80 MB each) repeat their twins; one is enough.
    if (name.find(".deref.") != std::string::npos && name != "api.github.com.deref.json") continue;
    if (name == "package.json" || name == "package-lock.json" || name == ".package-lock.json") continue;
    SCOPED_TRACE(p.string());
    const std::string text = readFile(p);
    const std::string ref = reference(text);
    EXPECT_EQ(outcome(parseWith(text, Reader::kAuto)), outcome(parseWith(ref, Reader::kLibYAML)));
    if (text.size() < (1u << 20)) {
      EXPECT_EQ(outcome(normalizeSpec(text, Reader::kAuto)), outcome(normalizeSpec(ref, Reader::kLibYAML)));
    }
    if (ext == ".json") {
      if (jsonFastPathReads(text)) {
        ++read;
      } else {
        ++declined;
        declinedNames += " " + name;
      }
    }
  }
  // The check above only means something for documents the fast path reads itself.
  EXPECT_GT(read, 50);
  EXPECT_LE(declined, read / 10) << "declined:" << declinedNames;
  EXPECT_TRUE(jsonFastPathReads(readFile(kModules / "@octokit/openapi/generated/api.github.com.json")));
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string keyOf(std::size_t quotedSpan, const std::string& space = "") {
  return "{\"" + std::string(quotedSpan - 2, 'k') + "\"" + space + ": 1}";
}

TEST(JSONFastPath, BoundaryCasesReadAlike) {
  struct Case {
    std::string text;
    bool fast;  // read by the fast path itself
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      // Strict JSON the fast path reads.
      {"{}", true},
      {" \r\n[ ]\r\n", true},
      {R"({"b": [1, {"a": null}], "a": true, "c": false, "": ""})", true},
      {"{\n\"a\"\n  :\n1\n}", false},  // colon on a later line than its key: libyaml fails
      {"{\"a\":\n 1}", true},           // value on a later line is fine
      // Runs of white space longer than sixteen bytes, a line break at either side of one.
      {"{\"a\"" + std::string(16, ' ') + ":" + std::string(32, ' ') + "1}", true},
      {"{\"a\"" + std::string(17, ' ') + "\n   :1}", false},
      {"{\"a\"     \r" + std::string(20, '\t') + ":1}", false},
      {"{\"a\":" + std::string(40, ' ') + "\n" + std::string(40, '\t') + "1}", true},
      {"[" + std::string(15, ' ') + "\r\n1" + std::string(31, ' ') + "]", true},
      {R"(["\"\\\/\b\f\n\r\t", "\u00e9\u2028\uFEFF\u0000\uffff"])", true},
      {"[\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0\"]", true},
      {R"([0, -0, 1.0, 1E+2, 0.1e-7, 4.9e-324, 1.7976931348623157e308, 9223372036854775807,
           9223372036854775808, -9223372036854775809, 18446744073709551616, 123456789012345678901234567890])",
       true},
      {nested(common::kMaxJSONDepth), true},
      {keyOf(1000), true},
      {keyOf(998, "  "), true},
      // What the fast path leaves to libyaml, which gives the verdict.
      {keyOf(1001), false},
      {keyOf(1024), false},
      {keyOf(1026), false},
      {keyOf(1100), false},
      {nested(common::kMaxJSONDepth + 1), false},
      {R"({"a": 1, "a": 2})", false},
      {R"({"paths": {}, "x": {"b": 1, "b": 1}})", false},
      // Mappings nested in raw text: members put in order at every level, repeats
      // refused however deep.
      {R"({"z": {"y": [{"b": 1, "a": {"d": [], "c": {}}}], "x": "\u0041\n"}, "a": [[], {}, [1.50, -0.0]]})", true},
      {R"({"s": {"t": [{"u": {"v": 1, "w": 2, "v": 3}}]}})", false},
      {R"({"s": [{"k": 1}, {"k": 2}], "t": {"a\u0062": 1, "ab": 2}})", false},
      {R"({"s": [[[{"a": [1e400]}]]]})", false},
      {"{\"s\": [{\"a\"\n: 1}]}", false},
      // Valid JSON that YAML refuses or folds, read as JSON reads it.
      {R"(["\ud83d\ude00", "\uD83D\uDE80x"])", true},  // surrogate pairs: the characters
      {"[\"a\x7F\"]", true},
      {"[\"a\xC2\x85\"]", true},      // NEL: a line break to libyaml
      {"[\"a \xE2\x80\xA8 b\"]", true},  // raw line separator
      {"[\"a\xE2\x80\xA9\"]", true},
      {"[\"a\xEF\xBB\xBF\"]", true},
      {"[\"a\xC2\x80\xC2\x9B[2J\"]", true},
      {"[\"\xEF\xBF\xBE\xEF\xBF\xBF\"]", true},
      {"{\"k\xC2\x9F\": \"\\ud83d\\ude00\"}", true},
      // Broken surrogates are not JSON characters: libyaml gives the verdict.
      {R"(["\udc00"])", false},
      {R"(["\ud83d"])", false},
      {R"(["\ud83d\u0041"])", false},
      {R"(["\ud83d\ud83d"])", false},
      {R"(["\ud83d\"])", false},
      {R"(["\x41\a\0\e\N\_\ "])", false},  // YAML escapes, not JSON
      {R"(["\u12"])", false},
      {"[1e400]", false},  // infinite: cannot be written
      {"[-1e400]", false},
      {"[\"a\tb\"]", false},
      {"[\"a\xC0\xAF\"]", false},      // overlong
      {"[\"a\xED\xA0\x80\"]", false},  // encoded surrogate
      {"[\"a\xF4\x90\x80\x80\"]", false},
      {"[\"a\xE6\x97\"]", false},
      {bom + "{}", false},
      {"{\t\"a\": 1}", true},  // tabs are JSON white space
      {"{\"a\": 1,}", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"[1 2]", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[True, ~, yes]", false},
      {"{} x", false},
      {"{}\n---\n{}", false},
      {"{} # note", false},
      {"\"text\"", false},
      {"42", false},
      {"", false},
      {"a: 1\n", false},
      {"{a: 1}", false},
      {"[\"unterminated", false},
      {"[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) + "..." : c.text);
    EXPECT_EQ(jsonFastPathReads(c.text), c.fast);
    expectSameReading(c.text);
  }
  // The same checks inside a document with operations, where raw and skipped parts
  // are read differently: as the raw or skipped node itself, and nested inside one,
  // where the scanner reads the collection whole.
  for (const Case& c : cases) {
    if (c.text.empty() || (c.text[0] != '{' && c.text[0] != '[')) continue;
    for (const std::string& v : {c.text, R"({"z": 0, "w": )" + c.text + "}", "[[], " + c.text + ", 2]"}) {
      const std::string doc = R"({"components": {"schemas": {"S": )" + v +
                              R"(}}, "paths": {"/a": {"get": {"x-skip": )" + v +
                              R"(, "parameters": [{"name": "q", "in": "query", "schema": )" + v + "}]}}}}";
      SCOPED_TRACE(doc.size() > 300 ? doc.substr(0, 300) + "..." : doc);
      expectSameReading(doc);
    }
  }
}

// Real documents hold raw C1 controls in their descriptions, and many JSON writers
// escape characters beyond the BMP as surrogate pairs: such documents load, with the
// texts JSON reading gives, where libyaml alone refuses them.
TEST(JSONFastPath, ValidJSONThatYAMLRefusesLoadsAsJSON) {
  for (const std::string& text : {
           std::string(R"({"paths":{"/r":{"get":{"operationId":"launch","summary":"\ud83d\ude80 go"}}}})"),
           std::string("{\"paths\":{\"/c\":{\"get\":{\"operationId\":\"c1\",\"description\":\"a\xC2\x92" "b\x7F\"}}}}"),
       }) {
    SCOPED_TRACE(text);
    const auto yaml = parseWith(text, Reader::kLibYAML);
    ASSERT_FALSE(yaml.ok());
    EXPECT_NE(yaml.error().message().find("parse spec: yaml: "), std::string::npos) << yaml.error().message();
    const auto specs = Parse(text);
    ASSERT_TRUE(specs.ok()) << specs.error().message();
    ASSERT_EQ(specs.value().size(), 1u);
    // The description as the JSON reader decodes it.
    const auto json = common::parseJSON(text);
    ASSERT_TRUE(json.ok());
    const auto& op = json.value()["paths"].begin()->at("get");
    const std::string want = op.contains("summary") ? op["summary"].get<std::string>()
                                                    : op["description"].get<std::string>();
    EXPECT_EQ(specs.value()[0].Description, want);
  }
  EXPECT_EQ(Parse(R"({"paths":{"/r":{"get":{"operationId":"r","summary":"\ud83d\ude80"}}}})").value()[0].Description,
            "\xF0\x9F\x9A\x80");
  // What the YAML rules bind stays: a duplicate key with such characters still fails.
  const auto dup = Parse("{\"paths\":{},\"x\":{\"\xC2\x85\":1,\"\xC2\x85\":2}}");
  EXPECT_FALSE(dup.ok());
}

}  // namespace
}  // namespace specloader
