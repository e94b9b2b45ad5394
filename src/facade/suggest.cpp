/*
 * Turns a list of names into a byte trie with fail and output links, then finds which names occur
 * in a text in one walk over its bytes. The constructor does the work in order: grow the trie,
 * pack edges and name indexes into flat arrays, then link nodes through child. After that
 * occurring only reads those arrays and keeps its marks in locals. lazyMatcher delays the
 * construction until the first get.
 */
#include "facade/suggest.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace facade {

nameMatcher::nameMatcher(std::size_t nameCount, const NameAt& nameAt) : count(nameCount) {
  // Build the trie with per-node edge lists, then pack them.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> edges(1);
  std::vector<std::uint32_t> endsAt(nameCount);
  for (std::size_t i = 0; i < nameCount; ++i) {
    std::uint32_t node = kRoot;
    // An empty name takes no step and so ends at the root; equal names end at the same node.
    for (const char ch : nameAt(i)) {
      const auto c = static_cast<unsigned char>(ch);
      auto& list = edges[node];
      auto it = std::lower_bound(list.begin(), list.end(), c,
                                 [](const std::pair<unsigned char, std::uint32_t>& e, unsigned char b) {
                                   return e.first < b;
                                 });
      if (it != list.end() && it->first == c) {
        node = it->second;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(edges.size());
      list.insert(it, {c, next});
      edges.emplace_back();  // may move list: not used after this
      node = next;
    }
    endsAt[i] = node;
  }
  const std::size_t nodes = edges.size();
  edgeStart.assign(nodes + 1, 0);
  for (std::size_t n = 0; n < nodes; ++n) edgeStart[n + 1] = edgeStart[n] + static_cast<std::uint32_t>(edges[n].size());
  edgeBytes.reserve(edgeStart[nodes]);
  edgeNodes.reserve(edgeStart[nodes]);
  for (auto& list : edges) {
    for (const auto& [c, to] : list) {
      edgeBytes.push_back(c);
      edgeNodes.push_back(to);
    }
    std::vector<std::pair<unsigned char, std::uint32_t>>().swap(list);
  }

  // A counting sort by end node: with three nodes and endsAt {2, 1, 2}, nameStart becomes {0, 0,
  // 1, 3} and namesAt {1, 0, 2}.
  nameStart.assign(nodes + 1, 0);
  for (std::uint32_t n : endsAt) ++nameStart[n + 1];
  for (std::size_t n = 0; n < nodes; ++n) nameStart[n + 1] += nameStart[n];
  namesAt.resize(nameCount);
  std::vector<std::uint32_t> fill(nameStart.begin(), nameStart.end() - 1);
  for (std::size_t i = 0; i < nameCount; ++i) namesAt[fill[endsAt[i]]++] = static_cast<std::uint32_t>(i);

  // Fail and output links, breadth first so that every shorter suffix is done.
  fail.assign(nodes, kRoot);
  output.assign(nodes, kNone);
  std::deque<std::uint32_t> queue;
  // The root's children keep the preset links. Run through the loop below, each would find itself
  // as the root's child and fail to itself.
  for (std::uint32_t e = edgeStart[kRoot]; e < edgeStart[kRoot + 1]; ++e) queue.push_back(edgeNodes[e]);
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    for (std::uint32_t e = edgeStart[u]; e < edgeStart[u + 1]; ++e) {
      const unsigned char c = edgeBytes[e];
      const std::uint32_t v = edgeNodes[e];
      std::uint32_t f = fail[u];
      std::uint32_t to = child(f, c);
      while (to == kNone && f != kRoot) {
        f = fail[f];
        to = child(f, c);
      }
      fail[v] = to == kNone ? kRoot : to;
      const std::uint32_t fv = fail[v];
      // The root is left out because occurring marks empty names on its own. With names "he" and
      // "she", the node for "she" gets "he" as its output.
      output[v] = (fv != kRoot && nameStart[fv] != nameStart[fv + 1]) ? fv : output[fv];
      queue.push_back(v);
    }
  }
}

std::uint32_t nameMatcher::child(std::uint32_t node, unsigned char c) const {
  const auto begin = edgeBytes.begin() + edgeStart[node];
  const auto end = edgeBytes.begin() + edgeStart[node + 1];
  const auto it = std::lower_bound(begin, end, c);
  if (it == end || *it != c) return kNone;
  return edgeNodes[static_cast<std::size_t>(it - edgeBytes.begin())];
}

std::vector<bool> nameMatcher::occurring(std::string_view text) const {
  std::vector<bool> found(count, false);
  std::vector<bool> reported(fail.size(), false);
  auto mark = [&](std::uint32_t n) {
    for (std::uint32_t k = nameStart[n]; k < nameStart[n + 1]; ++k) found[namesAt[k]] = true;
  };
  mark(kRoot);  // empty names
  std::uint32_t state = kRoot;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint32_t to = child(state, c);
    // Each fail step shortens the matched suffix and each byte lengthens it by at most one, so
    // these steps stay within the text's length overall.
    while (to == kNone && state != kRoot) {
      state = fail[state];
      to = child(state, c);
    }
    state = to == kNone ? kRoot : to;
    // Every name ending here lies on the output chain; a node reported before had its
    // whole chain reported then, so each node is visited once per text.
    std::uint32_t n = nameStart[state] != nameStart[state + 1] ? state : output[state];
    while (n != kNone && n != kRoot && !reported[n]) {
      reported[n] = true;
      mark(n);
      n = output[n];
    }
  }
  return found;
}

const nameMatcher& lazyMatcher::get(std::size_t count, const nameMatcher::NameAt& nameAt) const {
  // Only the call that builds uses count and nameAt; later ones ignore theirs. Concurrent callers
  // wait for the build, and if it throws, the next call tries again.
  std::call_once(once_, [&] { matcher_ = std::make_unique<const nameMatcher>(count, nameAt); });
  return *matcher_;
}

}  // namespace facade
