// Which registered names occur inside a text: an Aho-Corasick automaton over the
// lower-cased operation names, so that an unknown name of any length is matched
// against every operation in one pass over its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace facade {

class nameMatcher {
 public:
  // names may repeat and may be empty; indexes below refer to this list.
  explicit nameMatcher(const std::vector<std::string>& names)
      : nameMatcher(names.size(), [&names](std::size_t i) { return std::string_view(names[i]); }) {}
  // The same for count names given one by one.
  using NameAt = std::function<std::string_view(std::size_t)>;
  nameMatcher(std::size_t nameCount, const NameAt& nameAt);
  nameMatcher(const nameMatcher&) = delete;
  nameMatcher& operator=(const nameMatcher&) = delete;

  // For each name, whether it occurs in text as a contiguous run of bytes (the empty
  // name occurs in every text). Time: the text's length plus the matching names.
  std::vector<bool> occurring(std::string_view text) const;

 private:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t child(std::uint32_t node, unsigned char c) const;

  // The trie: the edges of node n are edgeBytes/edgeNodes[edgeStart[n], edgeStart[n+1]),
  // sorted by byte.
  std::vector<std::uint32_t> edgeStart;
  std::vector<unsigned char> edgeBytes;
  std::vector<std::uint32_t> edgeNodes;
  std::vector<std::uint32_t> fail;    // the longest proper suffix that is a trie node
  std::vector<std::uint32_t> output;  // the nearest node on the fail chain that ends a name
  // The names ending at node n are namesAt[nameStart[n], nameStart[n+1]).
  std::vector<std::uint32_t> nameStart;
  std::vector<std::uint32_t> namesAt;
  std::size_t count = 0;  // number of names
};

// A nameMatcher for one registry's lower-cased names, built on first use and then
// shared by every call on that registry. get may run on many threads at once.
class lazyMatcher {
 public:
  lazyMatcher() = default;
  lazyMatcher(const lazyMatcher&) = delete;
  lazyMatcher& operator=(const lazyMatcher&) = delete;

  const nameMatcher& get(std::size_t count, const nameMatcher::NameAt& nameAt) const;

 private:
  mutable std::once_flag once_;
  mutable std::unique_ptr<const nameMatcher> matcher_;
};

}  // namespace facade
