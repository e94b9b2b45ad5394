// The request shape's decisions from the records: which parameters become arguments,
// their styles, which body media type is taken, and the whole-body argument's name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "specloader/request_shape.h"

namespace specloader {
namespace {

using common::BodyForm;
using common::ParamIn;
using common::ParamStyle;

// Style and explode are given as raw JSON text, as a record holds them: a style carries its own
// quotes, as in "pipeDelimited", while explode is a bare true or false. Left empty, they mean the
// parameter declares neither, which is how the tests reach the defaults.
parameter param(std::string name, std::string in, sharedText style = {}, sharedText explode = {}) {
  parameter p;
  p.Name = std::move(name);
  p.In = std::move(in);
  p.Style = std::move(style);
  p.Explode = std::move(explode);
  return p;
}

// Keeps the order of the declared parameters, so comparing the result checks the order of the
// arguments as well as which ones were kept.
std::vector<std::string> names(const std::vector<declaredParam>& params) {
  std::vector<std::string> out;
  for (const declaredParam& d : params) out.push_back(d.record->Name);
  return out;
}

TEST(RequestShape, ParametersThatBecomeArguments) {
  operation op;
  // The header "id" stands before the query "id" and still loses to it, so the outcome must not
  // depend on which is declared first. The location "Header" with a capital counts as unknown,
  // although header names such as "content-TYPE" are matched in any case. The last record holds
  // only a reference and takes its name and location from the component it points to.
  op.Parameters = {param("Accept", "header"),        param("content-TYPE", "header"),
                   param("AUTHORIZATION", "header"), param("X-Trace", "header"),
                   param("bad name", "header"),      param("id", "header"),
                   param("id", "query"),             param("sid", "cookie"),
                   param("p", "cookie"),             param("x", "Header"),
                   param("", "", {}, {}),            parameter{"#/components/parameters/Limit", "", "", false, {}, {}, {}, {}}};
  // Shares its name with the operation's cookie parameter "p", so the clash is found across the
  // two levels and the path parameter is the one kept.
  const std::vector<parameter> pathLevel = {param("p", "path")};
  // The key "Limit" is what the reference ends in, while the argument is named by the record's own
  // "limit". The different case shows which of the two is used.
  const std::map<std::string, parameter> components = {{"Limit", param("limit", "query")}};
  // Thirteen records go in and five come out: the path-level one first, then the operation's in
  // declaration order, with the resolved reference at the place where it was listed.
  const auto kept = declaredParams(pathLevel, op, components);
  // Ignored header names (any case), names that are no token, header and cookie names
  // that a path or query parameter has, and unknown locations are left out.
  EXPECT_EQ(names(kept), (std::vector<std::string>{"p", "X-Trace", "id", "sid", "limit"}));
}

TEST(RequestShape, StylesAndExplode) {
  operation op;
  // Eight records give seven shapes, because "a" is declared twice in the query. The later
  // declaration supplies the style and explode, but the shape keeps the first one's place at the
  // head of the list.
  op.Parameters = {param("a", "query"),
                   param("b", "query", R"("pipeDelimited")"),
                   param("c", "query", R"("deepObject")", "true"),
                   param("d", "query", R"("nonsense")", "false"),
                   param("e", "header", {}, "true"),
                   param("f", "cookie"),
                   param("g", "path", R"("matrix")"),
                   param("a", "query", R"("spaceDelimited")", "false")};
  const auto shapes = paramShapes(declaredParams({}, op, {}));
  struct Want {
    const char* name;
    ParamIn in;
    ParamStyle style;
    bool explode;
  };
  // Where explode is not declared it follows the style: "f" falls back to form and gets true,
  // while "b" with pipeDelimited and "g" with matrix get false. "d" also ends up as form, but its
  // declared false overrides that default.
  const Want want[] = {
      {"a", ParamIn::kQuery, ParamStyle::kSpaceDelimited, false},  // the last declaration stands
      {"b", ParamIn::kQuery, ParamStyle::kPipeDelimited, false},
      {"c", ParamIn::kQuery, ParamStyle::kDeepObject, true},
      {"d", ParamIn::kQuery, ParamStyle::kForm, false},  // an unknown style is the default
      {"e", ParamIn::kHeader, ParamStyle::kSimple, true},
      {"f", ParamIn::kCookie, ParamStyle::kForm, true},
      {"g", ParamIn::kPath, ParamStyle::kMatrix, false},
  };
  // Must stop the test on a mismatch, since the loop below indexes want by the position in shapes
  // and a longer result would read past the array.
  ASSERT_EQ(shapes.size(), std::size(want));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(shapes[i].name, want[i].name);
    EXPECT_EQ(shapes[i].in, want[i].in);
    EXPECT_EQ(shapes[i].style, want[i].style);
    EXPECT_EQ(shapes[i].explode, want[i].explode);
  }
}

// The kind of a schema comes from a callback, so these cases can use short markers where the
// reference builder flattens and decodes real schema texts.
TEST(RequestShape, BodyChoice) {
  // Schemas are named by their shape: "[" an array, "s" a scalar, "{" an object.
  auto kindOf = [](const mediaType& m) {
    // Everything but the two markers counts as an object, including an empty schema and the one
    // with "format":"binary". That row still expects kWholeBinary, so the choice of bytes there
    // has to come from the schema text and not from its kind.
    return m.Schema == "[" ? bodyKind::kArray : m.Schema == "s" ? bodyKind::kScalar : bodyKind::kObject;
  };
  const struct {
    const char* name;
    // The map iterates in key order, not in the order written, so the first type means the lowest
    // key: image/jpeg is expected although image/png is listed before it.
    std::map<std::string, std::string> content;  // media type -> schema
    BodyForm form;
    // JSON, form and multipart rows expect the bare type in lower case, so "Application/JSON;
    // charset=utf-8" becomes "application/json". Whole text and XML rows expect the declared
    // spelling with its parameters, as in "Text/XML; charset=utf-8".
    const char* contentType;
    const char* schema;  // of the chosen media type
  } cases[] = {
      {"JSON first", {{"application/json", "{"}, {"application/x-www-form-urlencoded", "{"}}, BodyForm::kJSON,
       "application/json", "{"},
      {"JSON with parameters", {{"Application/JSON; charset=utf-8", "{"}}, BodyForm::kJSON, "application/json", "{"},
      {"JSON array", {{"application/json", "["}}, BodyForm::kWholeJSON, "application/json", "["},
      {"JSON scalar", {{"application/json", "s"}}, BodyForm::kWholeJSON, "application/json", "s"},
      {"structured before forms", {{"application/vnd.api+json", "{"}, {"multipart/form-data", "{"}}, BodyForm::kJSON,
       "application/vnd.api+json", "{"},
      {"json-patch for arrays",
       {{"application/json-patch+json", "["}, {"application/merge-patch+json", "["}}, BodyForm::kWholeJSON,
       "application/json-patch+json", "["},
      {"merge-patch for objects",
       {{"application/json-patch+json", "{"}, {"application/merge-patch+json", "{"},
        {"application/strategic-merge-patch+json", "{"}},
       BodyForm::kJSON, "application/merge-patch+json", "{"},
      {"nothing fits: the first", {{"application/json-patch+json", "{"}}, BodyForm::kJSON,
       "application/json-patch+json", "{"},
      {"form before multipart", {{"multipart/form-data", "{"}, {"application/x-www-form-urlencoded", "{"}},
       BodyForm::kForm, "application/x-www-form-urlencoded", "{"},
      {"multipart", {{"Multipart/Form-Data", "{"}, {"text/plain", "s"}}, BodyForm::kMultipart, "multipart/form-data",
       "{"},
      {"text", {{"text/plain; charset=utf-8", "s"}, {"application/xml", "{"}}, BodyForm::kWholeText,
       "text/plain; charset=utf-8", "s"},
      {"a type that cannot be a header value", {{"application/x\r\nX: 1+json", "{"}}, BodyForm::kNone, "", ""},
      {"nothing sendable: a schema of no bytes, or multipart other than form-data",
       {{"multipart/mixed", ""}, {"application/vnd.ms-excel", "{"}}, BodyForm::kNone, "", ""},
      {"other text: the whole text", {{"text/csv", "{"}, {"text/markdown", ""}}, BodyForm::kWholeText, "text/csv",
       "{"},
      {"bytes before other text", {{"text/csv", ""}, {"application/pdf", ""}}, BodyForm::kWholeBinary,
       "application/pdf", ""},
      {"XML before bytes", {{"application/atom+xml", "{"}, {"application/octet-stream", "s"}}, BodyForm::kWholeXML,
       "application/atom+xml", "{"},
      {"text/xml", {{"Text/XML; charset=utf-8", "s"}}, BodyForm::kWholeXML, "Text/XML; charset=utf-8", "s"},
      {"JSON before bytes", {{"application/json", "{"}, {"application/octet-stream", ""}}, BodyForm::kJSON,
       "application/json", "{"},
      {"bytes: the first image type", {{"image/png", "s"}, {"image/jpeg", "s"}}, BodyForm::kWholeBinary, "image/jpeg",
       "s"},
      {"bytes: a binary format", {{"text/csv", R"({"format":"binary","type":"string"})"}}, BodyForm::kWholeBinary,
       "text/csv", R"({"format":"binary","type":"string"})"},
      {"bytes: no schema, not text-like", {{"application/vnd.ms-excel", ""}}, BodyForm::kWholeBinary,
       "application/vnd.ms-excel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requestBody body;
    for (const auto& [type, schema] : c.content) body.Content[type].Schema = schema;
    const bodyChoice choice = chooseBody(body, kindOf);
    EXPECT_EQ(choice.form, c.form);
    EXPECT_EQ(choice.contentType, c.contentType);
    // An empty expected schema fits both no chosen media type and a chosen one without a schema.
    // The form checked above tells them apart: kNone for the first, kWholeBinary for
    // application/pdf.
    EXPECT_EQ(choice.media == nullptr ? std::string() : choice.media->Schema, c.schema);
  }
}

TEST(RequestShape, WholeBodyNameAndRequired) {
  // The codegen name is taken before x-body-name, and a value that is not a JSON string, such as 7
  // or an object, is passed over. When the resulting name clashes with a parameter the answer is
  // "requestBody", even for "pets", where "body" would still be free.
  const struct {
    const char* name;
    const char* codegen;  // raw JSON, "" when absent
    const char* xBody;
    std::vector<std::string> params;
    const char* want;
  } cases[] = {
      {"default", "", "", {}, "body"},
      {"codegen extension", R"("pets")", R"("items")", {}, "pets"},
      {"x-body-name", "", R"("items")", {}, "items"},
      {"not a string", "7", R"({"a":1})", {}, "body"},
      {"clash with a parameter", "", "", {"body"}, "requestBody"},
      {"extension clashes too", R"("pets")", "", {"pets"}, "requestBody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    operation op;
    op.CodegenBodyName = c.codegen;
    op.BodyName = c.xBody;
    for (const std::string& n : c.params) op.Parameters.push_back(param(n, "query"));
    // The name is checked against the parameters that became arguments. The reference builder
    // relies on this: it adds the body with try_emplace, so a name already taken would leave the
    // body out of the properties.
    EXPECT_EQ(wholeBodyName(op, declaredParams({}, op, {})), c.want);
  }
  // Required holds raw JSON text. Absent means not required, the bare literal true means required,
  // and the quoted string "true" does not count as the boolean.
  requestBody b;
  EXPECT_FALSE(bodyRequired(b));
  b.Required = "true";
  EXPECT_TRUE(bodyRequired(b));
  b.Required = R"("true")";
  EXPECT_FALSE(bodyRequired(b));
}

TEST(RequestShape, PropertyEncodings) {
  mediaType m;
  // In the raw string literal, \n stays a JSON escape and becomes a line break only when the text
  // is decoded. The member "e" is a number and not an object, so it gives no entry.
  m.Encoding = R"({"a":{"style":"deepObject"},"b":{"explode":false},"c":{"contentType":"image/png"},)"
               R"("d":{"style":"bogus","contentType":"x\ny"},"e":7})";
  const auto enc = propertyEncodings(m);
  // Five members give four entries: "d" keeps its entry although both of its values are dropped.
  // The assertion also guards the fixed indexes used below.
  ASSERT_EQ(enc.size(), 4u);
  EXPECT_EQ(enc[0].name, "a");
  EXPECT_TRUE(enc[0].hasStyle);
  EXPECT_EQ(enc[0].style, ParamStyle::kDeepObject);
  // Without a declared explode, deepObject gives false, in contrast to form, whose default is
  // true; "b" therefore has to declare false to get it.
  EXPECT_FALSE(enc[0].explode);
  EXPECT_EQ(enc[1].name, "b");  // explode alone: form
  EXPECT_TRUE(enc[1].hasStyle);
  EXPECT_EQ(enc[1].style, ParamStyle::kForm);
  EXPECT_FALSE(enc[1].explode);
  EXPECT_EQ(enc[2].name, "c");
  // A content type alone does not imply a style, so hasStyle separates this entry from "b", where
  // explode by itself selects form.
  EXPECT_FALSE(enc[2].hasStyle);
  EXPECT_EQ(enc[2].contentType, "image/png");
  EXPECT_EQ(enc[3].name, "d");  // an unknown style and a type with a line break are dropped
  EXPECT_FALSE(enc[3].hasStyle);
  EXPECT_EQ(enc[3].contentType, "");
}

}  // namespace
}  // namespace specloader
