// A canonical text of the document records, for comparing two readings.
#pragma once

#include <string>

#include "specloader/document.h"

namespace specloader {

// Flattens a document into labelled lines of one string, so a difference in a field written here
// shows up as a difference in text. dumpDocument walks paths and their operations, then
// components, then the document-wide texts, and the helpers append to the string it passes by
// reference. Each helper ends its own last line. A field added to the records must be added here
// too, or differences in it go unseen.
inline void dumpParam(std::string& out, const parameter& p) {
  out += "{ref=" + p.Ref.str() + " name=" + p.Name + " in=" + p.In.str() + " required=" + (p.Required ? "1" : "0") +
         " description=" + p.Description.str() + " schema=" + p.Schema.str() + " style=" + p.Style.str() +
         " explode=" + p.Explode.str() + "}\n";
}

inline void dumpBody(std::string& out, const requestBody& b) {
  out += "  body ref=" + b.Ref + " required=" + b.Required + "\n";
  for (const auto& [media, mt] : b.Content) out += "  body " + media + " " + mt.Schema + " encoding=" + mt.Encoding + "\n";
}

inline void dumpResponse(std::string& out, const std::string& key, const response& r) {
  out += "  response " + key + " ref=" + r.Ref + " binary=";
  // The comma follows each entry, so no entries give "binary=" while one empty entry gives
  // "binary=,".
  for (const auto& t : r.Binary) out += t + ",";
  out += "\n";
}

inline std::string dumpDocument(const document& d) {
  std::string out = "info " + d.Info + "\n";
  for (const auto& [path, item] : d.Paths) {
    out += "path " + path + "\n";
    for (const auto& p : item.Parameters) dumpParam(out, p);
    for (const Method& m : kMethods) {
      // m.op is a pointer to member, so the order of kMethods, not of the source text, sets the
      // order of operations.
      const std::unique_ptr<operation>& op = item.*m.op;
      if (op == nullptr) continue;
      const operation& o = *op;
      out += " " + std::string(m.field) + " id=" + o.OperationID + " summary=" + o.Summary +
             " description=" + o.Description + " bodyName=" + o.CodegenBodyName.str() + "/" + o.BodyName.str() + " tags=";
      for (const auto& t : o.Tags) out += t + ",";
      out += " security=" + o.Security.str();
      out += "\n";
      for (const auto& p : o.Parameters) dumpParam(out, p);
      // An absent body writes nothing, while a present but empty one still writes its "body ref="
      // line, which keeps the two apart.
      if (o.RequestBody) dumpBody(out, *o.RequestBody);
      out += std::string("  answersSuccess=") + (o.AnswersSuccess ? "1" : "0") + "\n";
      for (const auto& [status, r] : o.Responses) dumpResponse(out, status, r);
    }
  }
  for (const auto& [name, schema] : d.Components.Schemas) out += "schema " + name + " " + schema + "\n";
  for (const auto& [name, p] : d.Components.Parameters) {
    // No newline here: dumpParam finishes this line.
    out += "param " + name + " ";
    dumpParam(out, p);
  }
  for (const auto& [name, b] : d.Components.RequestBodies) {
    out += "requestBody " + name + "\n";
    dumpBody(out, b);
  }
  for (const auto& [name, r] : d.Components.Responses) dumpResponse(out, name, r);
  out += "securitySchemes " + d.Components.SecuritySchemes + "\n";
  out += "security " + d.Security + "\n";
  out += "servers " + d.Servers + "\n";
  return out;
}

}  // namespace specloader
