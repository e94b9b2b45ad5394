/*
 * Each settle files its line under the lock; the one that brings the count to zero takes them all
 * and writes.
 */
#include "mcp/batch.h"

#include <utility>

namespace mcp {

common::Result<void> BatchReply::settle(std::string line) {
  std::vector<std::string> lines;
  {
    common::MutexLock l(&mu_);
    if (!line.empty()) lines_.push_back(std::move(line));
    // The zero test keeps a surplus settle from wrapping the unsigned count.
    if (pending_ == 0 || --pending_ != 0) return {};
    lines.swap(lines_);
  }
  if (lines.empty()) return {};
  // Brackets plus n - 1 commas leave one byte spare, so writeLine can append its line feed in
  // place.
  std::size_t size = 2 + lines.size();
  for (const auto& s : lines) size += s.size();
  std::string all;
  all.reserve(size);
  all += '[';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) all += ',';
    all += lines[i];
  }
  all += ']';
  lines.clear();
  return out_->writeLine(std::move(all));
}

}  // namespace mcp
