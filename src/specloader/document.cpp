/*
 * Looks texts up by content and copies one only when it is first seen.
 */
#include "specloader/document.h"

namespace specloader {

sharedText textPool::intern(std::string_view text) {
  if (text.empty()) return {};
  auto it = texts_.find(text);
  if (it == texts_.end()) {
    sharedText held{std::string(text)};
    // Views the text in the heap node, which stays put when held is moved.
    const std::string_view key = held.str();
    it = texts_.emplace(key, std::move(held)).first;
  }
  return it->second;
}

}  // namespace specloader
