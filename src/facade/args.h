// Reading meta-tool arguments leniently: "arguments" that is not an object counts as
// empty, and a text argument counts only when it is a JSON string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "mcp/types.h"

namespace facade {

// The request's arguments, or an empty object when they are not an object.
inline const common::Json& argsOf(const mcp::CallToolRequest& req) {
  static const common::Json empty = common::Json::object();
  return req.arguments.is_object() ? req.arguments : empty;
}

// The member as text; empty when missing or not a JSON string.
inline std::string_view textArg(const common::Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A list argument: the non-empty strings of a JSON list, or a non-empty JSON string
// as a one-element list; anything else is an empty list.
inline std::vector<std::string> listArg(const common::Json& args, std::string_view key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    }
  } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace facade
