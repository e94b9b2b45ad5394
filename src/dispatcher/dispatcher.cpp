// Placeholder until the dispatcher lands.
#include "dispatcher/dispatcher.h"

#include "common/text.h"

namespace dispatcher {

Dispatcher::Dispatcher(std::string_view baseURL, std::chrono::seconds timeout)
    : baseURL_(common::trimTrailingSlashes(baseURL)), timeout_(timeout) {}

mcp::ToolResult Dispatcher::Dispatch(const mcp::Context&, const std::string&, const std::string&, const common::Json&,
                                     const std::vector<std::string>&, const std::vector<std::string>&) const {
  return mcp::ToolResult::error("network error: not implemented");
}

bool isJSON(std::string_view) { return false; }

}  // namespace dispatcher
