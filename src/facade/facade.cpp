// Placeholder until the facade lands.
#include "facade/facade.h"

namespace facade {

std::shared_ptr<const registry> buildRegistry(const std::vector<specloader::ToolSpec>&) {
  return std::make_shared<registry>();
}

Facade::Facade(const dispatcher::Dispatcher* d) : disp(d), reg(buildRegistry({})) {}

std::shared_ptr<Facade> Facade::New(const dispatcher::Dispatcher* d) { return std::make_shared<Facade>(d); }

void Facade::Bind(ToolSink* s) {
  std::lock_guard<std::mutex> lock(mu);
  sink = s;
}

void Facade::Update(const std::vector<specloader::ToolSpec>& specs) { reg.store(buildRegistry(specs)); }

std::vector<mcp::ToolEntry> Facade::Tools() { return {}; }

}  // namespace facade
