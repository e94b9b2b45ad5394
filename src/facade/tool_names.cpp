#include "facade/tool_names.h"

#include <unordered_set>

namespace facade {
namespace {

constexpr std::size_t kHashDigits = 8;
// What is left of a mapped name in front of "_" and the hash.
constexpr std::size_t kKeptPrefix = kMaxToolName - 1 - kHashDigits;

bool nameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isMetaToolName(std::string_view name) {
  for (std::string_view m : kMetaToolNames) {
    if (m == name) return true;
  }
  return false;
}

std::uint32_t fnv1a(std::string_view s, std::uint32_t h = 2166136261u) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string hex8(std::uint32_t h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kHashDigits, '0');
  for (std::size_t i = kHashDigits; i-- > 0; h >>= 4) out[i] = kDigits[h & 0xf];
  return out;
}

}  // namespace

bool isHostSafeToolName(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (unsigned char c : name) {
    if (!nameChar(c)) return false;
  }
  return !isMetaToolName(name);
}

std::string mappedToolName(std::string_view operation) {
  std::string out;
  out.reserve(operation.size());
  bool inRun = false;
  for (unsigned char c : operation) {
    if (nameChar(c)) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string nameHash(std::string_view operation) { return hex8(fnv1a(operation)); }

std::vector<std::string> nativeToolNames(const std::vector<std::string>& operations) {
  std::vector<std::string> out(operations.size());
  std::unordered_set<std::string_view> taken;  // views into out
  taken.reserve(operations.size() + std::size(kMetaToolNames));
  for (std::string_view m : kMetaToolNames) taken.insert(m);
  // Names that are safe as they are come first, so that no derived name can push one
  // of them aside: adding an operation never renames a tool that kept its name.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (!isHostSafeToolName(operations[i])) continue;
    out[i] = operations[i];
    taken.insert(out[i]);
  }
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const std::string& op = operations[i];
    if (!out[i].empty()) continue;
    if (i > 0 && operations[i - 1] == op) {  // a repeated record shares its name
      out[i] = out[i - 1];
      continue;
    }
    std::string name = mappedToolName(op);
    if (name.empty() || name.size() > kMaxToolName || taken.count(name) != 0) {
      const std::string prefix = name.substr(0, kKeptPrefix) + "_";
      name = prefix + nameHash(op);
      // Taken even so (two hashes alike, which practically never happens): salt the
      // hash until the name is free, the same way every time.
      for (std::uint32_t salt = 1; taken.count(name) != 0; ++salt) {
        name = prefix + hex8(fnv1a(std::to_string(salt), fnv1a(op) ^ 0x5bd1e995u));
      }
    }
    out[i] = std::move(name);
    taken.insert(out[i]);
  }
  return out;
}

}  // namespace facade
