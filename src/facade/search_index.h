// The ranked search over a registry's operations: words of each operation's name,
// summary, path, tags and description in postings per field, scored by BM25F, with
// a light stemmer, stop words, a small synonym table and a hint from a query's verb
// to the method. Pure: no I/O, no locks; immutable once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace facade {

// The words of text: runs of letters and digits (characters outside ASCII count as
// letters, except the punctuation of Latin-1, the general punctuation block and CJK
// punctuation), split again at camelCase humps and between letters and digits, then
// lower-cased by the simple per-code-point mapping. Stop words stay; no stems. At
// most the first limit words.
std::vector<std::string> splitWords(std::string_view text, std::size_t limit = SIZE_MAX);

// A lower-case word's stem: plural and verb endings removed so that logs/log,
// messages/message and scheduled/schedule/scheduling meet. Words with characters
// outside ASCII letters are left as they are.
std::string stemWord(std::string_view word);

// Common English words a search drops; words that carry meaning in APIs (me, my,
// all, new, up, out, off, ...) are not among them.
bool isStopWord(std::string_view word);

// Text without markup: HTML tags and comments, character entities, Markdown link
// targets and images (the link text stays), emphasis, code and heading marks, bare
// URLs; runs of white space become one blank, and the ends are trimmed.
std::string stripMarkup(std::string_view text);

// One operation as the index reads it; the views need to live only while the index
// is built.
struct SearchInput {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  std::string_view summary;
  std::string_view description;  // without the summary
  const std::vector<std::string>* tags = nullptr;
};

// How much a word counts in each field of an operation.
struct SearchWeights {
  float name = 3.0f, summary = 2.5f, path = 1.5f, tags = 1.0f, description = 0.6f;
};

class SearchIndex {
 public:
  SearchIndex() = default;
  // ops in the registry's order: that order breaks the last ties.
  explicit SearchIndex(const std::vector<SearchInput>& ops, SearchWeights weights = SearchWeights());

  // The operations that hold a word of the query or one of its synonyms, for which
  // keep (when given) is true: how many, and the first `wanted` of them, best first:
  // those whose name or summary holds the whole query first, then by score, then by
  // shorter path, then in registry order.
  struct Ranking {
    std::size_t matched = 0;
    std::vector<std::uint32_t> best;
  };
  Ranking rank(std::string_view query, const std::function<bool(std::uint32_t)>& keep = nullptr,
               std::size_t wanted = std::size_t(-1)) const;

  // Up to n words of the operations' names, summaries, paths and tags closest to the
  // query's words by edit distance, nearest first (ties in byte-wise order).
  std::vector<std::string> closestWords(std::string_view query, std::size_t n) const;

  std::size_t size() const { return pathLength_.size(); }
  // The bytes the index holds, for the benchmark notes.
  std::size_t memoryBytes() const;

 private:
  static constexpr int kFields = 5;
  struct Postings {
    std::vector<std::uint32_t> start;  // per term, into ops and counts; one more at the end
    std::vector<std::uint32_t> ops;
    std::vector<std::uint8_t> counts;  // occurrences in the field, at most 255
  };
  std::int64_t termId(std::string_view stem) const;

  SearchWeights weights_;
  std::vector<std::string> terms_;  // stems, byte-wise ascending; a term's id is its place
  Postings fields_[kFields];
  // Per field and operation: the field's weight over its length normalisation, so
  // that a word's share is its count times this.
  std::vector<float> scale_[kFields];
  std::vector<std::uint8_t> methodBit_;         // per operation
  std::vector<std::uint16_t> pathLength_;       // per operation
  std::vector<std::uint32_t> sequenceStart_;    // per operation into sequences_; one more at the end
  std::vector<std::uint32_t> sequences_;        // name's terms, kBreak, summary's terms
  std::vector<std::string> vocabulary_;         // words of names, summaries, paths and tags, ascending
};

}  // namespace facade
