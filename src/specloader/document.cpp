#include "specloader/document.h"

namespace specloader {

sharedText textPool::intern(std::string_view text) {
  if (text.empty()) return {};
  auto it = texts_.find(text);
  if (it == texts_.end()) {
    auto held = std::make_shared<const std::string>(text);
    it = texts_.emplace(std::string_view(*held), std::move(held)).first;
  }
  return sharedText(it->second);
}

}  // namespace specloader
