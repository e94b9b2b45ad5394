// Placeholder until the serving layer lands.
#include "mcp/server.h"

namespace mcp {

struct Server::Impl {};

Server::Server(std::string, std::string) : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
void Server::SetTools(std::vector<ToolEntry>) {}
void Server::AddTools(std::vector<ToolEntry>) {}
void Server::DeleteTools(const std::vector<std::string>&) {}
common::Result<void> Server::Serve(int, int, bool) { return {}; }
void Server::Stop() {}

}  // namespace mcp
