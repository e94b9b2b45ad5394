/*
 * Builds an in-memory inverted index over the operations of an API and ranks them for a free-text
 * query, with BM25-like scores over five weighted fields. The constructor splits each field into
 * words, drops stop words, stems the rest and stores for each field which operations hold which
 * stem. A query in rank passes through the same splitWords, indexable and stemWord, so a change to
 * one of them shifts both sides together, and an index built earlier no longer fits. Synonyms,
 * verb hints and a whole-phrase test then refine the order. When nothing matches, closestWords
 * offers unstemmed words by edit distance. The query methods are const and keep their working
 * state in locals.
 */
#include "facade/search_index.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace facade {

namespace {

using std::string_view_literals::operator""sv;

// Sorted, so that lookups can bisect.
constexpr std::array kStopWords{
    "a"sv,     "about"sv, "after"sv, "am"sv,    "an"sv,     "and"sv,   "any"sv,   "are"sv,   "as"sv,    "at"sv,
    "be"sv,    "been"sv,  "being"sv, "but"sv,   "by"sv,     "can"sv,   "could"sv, "did"sv,   "do"sv,    "does"sv,
    "for"sv,   "from"sv,  "had"sv,   "has"sv,   "have"sv,   "he"sv,    "her"sv,   "here"sv,  "him"sv,   "his"sv,
    "how"sv,   "i"sv,     "if"sv,    "in"sv,    "into"sv,   "is"sv,    "it"sv,    "its"sv,   "just"sv,  "let"sv,
    "like"sv,  "may"sv,   "might"sv, "must"sv,  "not"sv,    "of"sv,    "on"sv,    "or"sv,    "our"sv,   "please"sv,
    "shall"sv, "she"sv,   "should"sv, "so"sv,   "some"sv,   "somebody"sv, "someone"sv, "something"sv, "such"sv,  "than"sv,  "that"sv,  "the"sv,   "their"sv,
    "them"sv,  "then"sv,  "there"sv, "these"sv, "they"sv,   "this"sv,  "those"sv, "to"sv,    "too"sv,   "us"sv,
    "very"sv,  "via"sv,   "want"sv,  "was"sv,   "we"sv,     "were"sv,  "what"sv,  "when"sv,  "where"sv, "which"sv,
    "while"sv, "who"sv,   "whom"sv,  "why"sv,   "will"sv,   "with"sv,  "would"sv, "you"sv,   "your"sv,
};

// The methods as bits, and the methods a query's verb hints at.
constexpr std::uint8_t kGet = 1, kPost = 2, kPut = 4, kPatch = 8, kDelete = 16;
// The verb is compared with the query's word as typed, in lower case but not stemmed: "update"
// hints at PATCH and PUT, "updates" at nothing. The hint raises scores in rank and excludes no
// operation.
struct VerbHint {
  std::string_view verb;
  std::uint8_t methods;
};
constexpr std::array kVerbHints{
    VerbHint{"add", kPost},          VerbHint{"cancel", kDelete},        VerbHint{"change", kPatch | kPut},
    VerbHint{"close", kPatch | kPut},
    VerbHint{"create", kPost},       VerbHint{"delete", kDelete},        VerbHint{"destroy", kDelete},
    VerbHint{"edit", kPatch | kPut}, VerbHint{"fetch", kGet},            VerbHint{"find", kGet},
    VerbHint{"get", kGet},           VerbHint{"list", kGet},             VerbHint{"make", kPost},
    VerbHint{"modify", kPatch | kPut}, VerbHint{"new", kPost},           VerbHint{"open", kPost},
    VerbHint{"post", kPost},
    VerbHint{"publish", kPost},
    VerbHint{"read", kGet},          VerbHint{"remove", kDelete},        VerbHint{"rename", kPatch | kPut},
    VerbHint{"replace", kPut},       VerbHint{"retrieve", kGet},         VerbHint{"schedule", kPost},
    VerbHint{"send", kPost},         VerbHint{"set", kPut | kPatch},
    VerbHint{"show", kGet},          VerbHint{"submit", kPost},          VerbHint{"update", kPatch | kPut},
    VerbHint{"view", kGet},          VerbHint{"what", kGet},             VerbHint{"which", kGet},
    VerbHint{"who", kGet},
};

// A method outside these five gets 0, which overlaps with no hint, so such an operation is never
// boosted.
std::uint8_t methodBit(std::string_view method) {
  if (common::equalFold(method, "get")) return kGet;
  if (common::equalFold(method, "post")) return kPost;
  if (common::equalFold(method, "put")) return kPut;
  if (common::equalFold(method, "patch")) return kPatch;
  if (common::equalFold(method, "delete")) return kDelete;
  return 0;
}

// General words of API requests and the words operations use for them. A group's
// words stand for each other; a phrase or a word of the one-way table adds its words.
constexpr std::array<std::array<std::string_view, 4>, 24> kSynonymGroups{{
    {"email", "mail"},
    {"delete", "remove"},
    {"add", "create"},
    {"get", "fetch", "retrieve", "read"},
    {"update", "edit", "modify", "change"},
    {"repo", "repository"},
    {"org", "organization", "organisation"},
    {"photo", "picture", "image", "avatar"},
    {"folder", "directory"},
    {"invite", "invitation"},
    {"config", "configuration", "setting", "settings"},
    {"stats", "statistics", "analytics"},
    {"search", "find", "lookup", "query"},
    {"subscribe", "subscription"},
    {"login", "signin"},
    {"logout", "signout"},
    {"pay", "payment"},
    {"member", "membership"},
    {"notify", "notification"},
    {"label", "tag"},
    {"trigger", "dispatch"},
    {"song", "track"},
    {"react", "reaction"},
    {"ask", "request"},
}};
// The direction matters: a query for "bug" also looks for "issue", but "issue" does not look for
// "bug". Single words are compared by stem, phrases word for word with the split query, stop words
// included, so a phrase must be in lower case with exactly one blank between its words.
struct OneWay {
  std::string_view words;  // one word, or a phrase of words separated by blanks
  std::array<std::string_view, 4> adds;
};
constexpr std::array kOneWay{
    OneWay{"who am i", {"me", "myself", "authenticated", "user"}},
    OneWay{"current user", {"me", "authenticated"}},
    OneWay{"my profile", {"me", "authenticated"}},
    OneWay{"my account", {"me", "authenticated"}},
    OneWay{"my", {"me", "authenticated", "current"}},
    OneWay{"myself", {"me", "authenticated", "current"}},
    OneWay{"whoami", {"me", "myself", "authenticated", "user"}},
    OneWay{"cancel", {"delete"}},
    OneWay{"sign up", {"signup", "register"}},
    OneWay{"sign in", {"login", "signin", "token"}},
    OneWay{"log in", {"login", "signin", "token"}},
    OneWay{"sms", {"message"}},
    OneWay{"text", {"message"}},
    OneWay{"texts", {"message"}},
    OneWay{"email", {"message"}},
    OneWay{"ticket", {"issue"}},
    OneWay{"bug", {"issue"}},
    OneWay{"new", {"create"}},
    OneWay{"open", {"create"}},
    OneWay{"schedule", {"create"}},
    OneWay{"meeting", {"event"}},
    OneWay{"pr", {"pull"}},
    OneWay{"people", {"user", "person"}},
    OneWay{"person", {"user"}},
    OneWay{"music", {"playback"}},
};

// Must stay below 1: rank tells a synonym from the query's own word by its weight alone, and
// leaves descriptions out for the synonyms.
constexpr float kSynonymWeight = 0.6f;
constexpr float kVerbBoost = 0.5f;
// Limits what repetition can earn. In rank a weighted count of 1 gives 1, a count of 4 gives 8.8 /
// 5.2, about 1.69, and no count gets past 2.2.
constexpr float kK1 = 1.2f;
// How strongly a field's length lowers its score: 0 would ignore length, 1 would apply it in full.
// The values are indexed by Field.
constexpr float kB[5] = {0.75f, 0.75f, 0.5f, 0.3f, 0.75f};  // name, summary, path, tags, description
constexpr std::size_t kMaxQueryTerms = 32;
constexpr std::size_t kMaxDescriptionWords = 400;
// Stands between name and summary in sequences_, where it can be told apart from any term id.
constexpr std::uint32_t kBreak = std::numeric_limits<std::uint32_t>::max();
// The order carries meaning. rank takes fields up to kSummary as naming the operation and stops
// before kDescription for synonyms, and kB and the constructor's fieldWeight are indexed by these
// values.
enum Field { kName, kSummary, kPath, kTags, kDescription };

// Beyond ASCII, the separators are invalid bytes, code points up to U+00BF, general punctuation
// and CJK punctuation. Whatever else there is counts as part of a word, so accented and non-Latin
// words stay whole.
bool isWordChar(const common::utf8::Rune& c) {
  const char32_t cp = c.cp;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return !(c.invalid() || cp <= 0xBF || (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F));
}

enum class Kind { kLower, kUpper, kDigit, kOther };
// Letters beyond ASCII are kOther, so they cause no split by case; next to a digit they still
// split.
Kind kindOf(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return Kind::kLower;
  if (cp >= 'A' && cp <= 'Z') return Kind::kUpper;
  if (cp >= '0' && cp <= '9') return Kind::kDigit;
  return Kind::kOther;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool hasVowel(std::string_view s) { return s.find_first_of("aeiouy") != std::string_view::npos; }

bool isConsonant(char c) { return std::string_view("aeiouy").find(c) == std::string_view::npos; }

// A word worth indexing: not a stop word, not a lone letter.
bool indexable(std::string_view w) {
  // A lone digit is kept where a lone letter is not: "v2" splits into "v" and "2", and only "2" is
  // indexed.
  if (w.size() == 1 && !(w[0] >= '0' && w[0] <= '9')) return false;
  return !isStopWord(w);
}

// Levenshtein distance in bytes, kept in a single row. A result above bound means only "too far"
// and need not be the true distance; up to bound it is exact. The strings are swapped so that the
// row has the length of the shorter one.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t bound) {
  if (a.size() > b.size()) std::swap(a, b);
  // Each byte of difference in length costs at least one insertion, so the table need not be
  // filled at all.
  if (b.size() - a.size() > bound) return bound + 1;
  std::vector<std::size_t> row(a.size() + 1);
  for (std::size_t i = 0; i <= a.size(); ++i) row[i] = i;
  for (std::size_t j = 1; j <= b.size(); ++j) {
    // Holds the previous row's value at i - 1, which row[i - 1] has already lost to the current
    // row. Both strings "issue" and "isue" differ by one insertion and give 1.
    std::size_t diag = row[0];
    row[0] = j;
    std::size_t least = row[0];
    for (std::size_t i = 1; i <= a.size(); ++i) {
      const std::size_t up = row[i];
      row[i] = std::min({row[i] + 1, row[i - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
      least = std::min(least, row[i]);
    }
    // The smallest value of a row never drops in later rows, so once it is above bound the result
    // must be too.
    if (least > bound) return bound + 1;
  }
  return row[a.size()];
}

}  // namespace

// Splits at separators, at changes of case and between digits and other characters, and returns
// the pieces in lower case: "listHTMLParser2" gives list, html, parser, 2. Digits split on both
// sides, so "oauth2token" gives oauth, 2, token.
std::vector<std::string> splitWords(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::size_t start = 0, end = 0;  // the current piece, in bytes
  Kind prev = Kind::kOther;
  auto flush = [&] {
    // Two separators in a row leave an empty piece, which is not a word.
    if (end > start) {
      std::string w;
      common::appendLower(w, text.substr(start, end - start));
      words.push_back(std::move(w));
    }
  };
  for (std::size_t i = 0; i < text.size() && words.size() < limit;) {
    const common::utf8::Rune c = common::utf8::decode(text, i);
    if (!isWordChar(c)) {
      flush();
      i += c.width;
      // The next piece begins after the separator; resetting prev as well keeps its first
      // character from being compared with the word before.
      start = end = i;
      prev = Kind::kOther;
      continue;
    }
    const Kind k = kindOf(c.cp);
    bool split = false;
    if (end > start) {
      if (k == Kind::kUpper && (prev == Kind::kLower || prev == Kind::kDigit)) split = true;
      if ((k == Kind::kDigit) != (prev == Kind::kDigit)) split = true;
      // The last capital of a run starts the next word when a small letter follows: HTMLParser.
      if (k == Kind::kUpper && prev == Kind::kUpper && i + 1 < text.size() && text[i + 1] >= 'a' &&
          text[i + 1] <= 'z') {
        split = true;
      }
    }
    if (split) {
      flush();
      start = i;
    }
    i += c.width;
    end = i;
    prev = k;
  }
  flush();
  // The loop can end with limit words taken and the first character of the next one pending, which
  // the last flush then adds.
  if (words.size() > limit) words.resize(limit);
  return words;
}

// The word must already be in lower case, as splitWords returns it.
bool isStopWord(std::string_view word) { return std::binary_search(kStopWords.begin(), kStopWords.end(), word); }

// Brings the forms of a word to one common string, which need not be a word itself: "delete",
// "deletes" and "deleted" all become "delet". The steps build on each other, since the plural goes
// first and the verb ending is then looked for in what is left.
std::string stemWord(std::string_view word) {
  std::string s(word);
  // Words of one or two letters and words with digits or non-ASCII bytes stay as they are, so
  // "ids" becomes "id" and "id" remains "id".
  if (s.size() < 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return s;
  auto cut = [&](std::size_t n) { s.resize(s.size() - n); };
  // Plurals.
  if (endsWith(s, "ies") && s.size() > 4) {
    // "repositories" becomes "repository". The length test sends "ties" to the plain plural rule
    // instead, which gives "tie".
    cut(3);
    s += 'y';
  } else if (endsWith(s, "sses") || endsWith(s, "ches") || endsWith(s, "shes") || endsWith(s, "xes") ||
             endsWith(s, "zes") || endsWith(s, "uses")) {
    // Only "es" goes: "boxes" gives "box" and "statuses" gives "status", which the next rule
    // leaves alone because of its "us".
    cut(2);
  } else if (endsWith(s, "s") && !endsWith(s, "ss") && !endsWith(s, "us") && !endsWith(s, "is")) {
    cut(1);
  }
  // Verb endings; a doubled consonant left behind goes too (stopped, running).
  bool cutVerb = false;
  if (endsWith(s, "ied") && s.size() > 4) {
    cut(3);
    s += 'y';
  } else if (endsWith(s, "ed") && !endsWith(s, "eed") && s.size() >= 5 && hasVowel(s.substr(0, s.size() - 2))) {
    cut(2);
    cutVerb = true;
  } else if (endsWith(s, "ing") && s.size() >= 6 && hasVowel(s.substr(0, s.size() - 3))) {
    // The length and vowel tests protect words that merely end this way: "bring" is too short, and
    // "string" has no vowel before "ing".
    cut(3);
    cutVerb = true;
  }
  // "running" leaves "runn" and becomes "run". A double l, s or z usually belongs to the word
  // itself, so "calling" stays at "call" and "passed" at "pass", where they meet their base forms.
  if (cutVerb && s.size() >= 4 && s[s.size() - 1] == s[s.size() - 2] && isConsonant(s.back()) && s.back() != 'l' &&
      s.back() != 's' && s.back() != 'z') {
    cut(1);
  }
  // A final e, so that schedule meets scheduled.
  if (s.size() >= 4 && s.back() == 'e') cut(1);
  return s;
}

// Reduces HTML and Markdown to plain text in one pass, with each run of blanks written as one and
// none at either end. A branch that recognises markup moves i past it and continues; whatever
// falls through is copied by the put at the end of the loop.
std::string stripMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = true;  // the last character written is a blank, or nothing is written yet
  auto put = [&](char c) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  };
  auto startsWith = [&](std::size_t i, std::string_view p) { return text.substr(i, p.size()) == p; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '<') {
      // A tag or comment: skipped when it closes; a lone < stays.
      const std::string_view close = startsWith(i, "<!--") ? "-->" : ">";
      const std::size_t e = text.find(close, i + 1);
      // Without a letter, slash or exclamation mark after it, the sign is taken as "less than", as
      // in "a < b".
      const bool tagLike = i + 1 < text.size() && (std::isalpha(static_cast<unsigned char>(text[i + 1])) ||
                                                   text[i + 1] == '/' || text[i + 1] == '!');
      if (e != std::string_view::npos && tagLike) {
        // A blank takes the tag's place, so that words on both sides of a line break tag do not
        // run together.
        put(' ');
        i = e + close.size();
        continue;
      }
    } else if (c == '&') {
      const std::size_t e = text.find(';', i + 1);
      // The semicolon must come within ten bytes, so an ampersand in ordinary text is not paired
      // with a distant one.
      if (e != std::string_view::npos && e - i <= 10) {
        const std::string_view name = text.substr(i + 1, e - i - 1);
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
              return std::isalnum(static_cast<unsigned char>(ch)) || ch == '#';
            })) {
          if (name == "amp") {
            put('&');
          } else if (name == "lt") {
            put('<');
          } else if (name == "gt") {
            put('>');
          } else if (name == "quot") {
            put('"');
          } else {
            // Other entities become a blank, which separates the words around them.
            put(' ');
          }
          i = e + 1;
          continue;
        }
      }
    } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') {
      ++i;  // an image: its alternative text stays like a link's
      continue;
    } else if (c == ']' && i + 1 < text.size() && text[i + 1] == '(') {
      // A link's target goes; its text stays.
      const std::size_t e = text.find(')', i + 2);
      // Without a closing parenthesis this is not a link, and the bracket is copied like any other
      // character.
      if (e != std::string_view::npos) {
        i = e + 1;
        continue;
      }
    } else if (c == '[' || c == ']' || c == '*' || c == '`' || (c == '_' && (blank || i + 1 == text.size() ||
                                                                               text[i + 1] == ' ' || text[i + 1] == '\n'))) {
      // An underscore goes only at the edge of a word, where it marks emphasis; the one inside
      // "user_id" stays.
      ++i;
      continue;
    } else if (c == '#' && blank) {
      while (i < text.size() && text[i] == '#') ++i;
      // Only hash signs after a blank or at the start go, as for a heading, so "C#" keeps its own.
      continue;
    } else if ((c == 'h' || c == 'H') && (startsWith(i, "http://") || startsWith(i, "https://")) && blank) {
      while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t' && text[i] != ')') ++i;
      continue;
    }
    put(c);
    ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// The words of one field of an operation, before stop words and stems.
std::vector<std::string> fieldWords(const SearchInput& op, int field) {
  std::vector<std::string> words;
  switch (field) {
    case kName: words = splitWords(op.name); break;
    case kSummary: words = splitWords(stripMarkup(op.summary)); break;
    case kPath:
      // The path's segments, but not its parameters ({owner}): those name the
      // values a call fills in, and repeat the words of the segments before them.
      for (std::size_t at = 0; at < op.path.size();) {
        std::size_t e = op.path.find('/', at);
        if (e == std::string_view::npos) e = op.path.size();
        const std::string_view segment = op.path.substr(at, e - at);
        if (!segment.empty() && segment.front() != '{') {
          for (auto& w : splitWords(segment)) words.push_back(std::move(w));
        }
        at = e + 1;
      }
      break;
    case kTags:
      // A null pointer stands for an operation without tags and gives no words.
      if (op.tags != nullptr) {
        for (const auto& t : *op.tags) {
          for (auto& w : splitWords(t)) words.push_back(std::move(w));
        }
      }
      break;
    case kDescription:
      // Only the first words count: long descriptions are not split to their end.
      words = splitWords(stripMarkup(op.description), kMaxDescriptionWords);
      break;
  }
  return words;
}

}  // namespace

// Works in phases that depend on each other. The first loop gathers occurrences under provisional
// term ids, in order of appearance, with the field lengths. The scales need the averages over all
// operations, so they follow. Then the ids are renumbered in sorted order, and only after that are
// the postings laid out, since their positions are the final ids.
SearchIndex::SearchIndex(const std::vector<SearchInput>& ops, SearchWeights weights) : weights_(weights) {
  const std::size_t n = ops.size();
  std::unordered_map<std::string, std::uint32_t> ids;  // stem -> provisional id
  std::unordered_set<std::string> vocabulary;
  // Each distinct word is judged and stemmed once: descriptions repeat their words.
  struct SeenWord {
    std::uint32_t term = 0;  // its stem's id, when indexable
    bool indexable = false;
    bool suggested = false;  // in vocabulary
  };
  std::unordered_map<std::string, SeenWord> seen;
  struct Entry {
    std::uint32_t term, op;
    std::uint8_t field, count;
  };
  std::vector<Entry> entries;
  entries.reserve(n * 24);
  std::vector<std::uint16_t> lengths[kFields];
  for (auto& l : lengths) l.assign(n, 0);
  methodBit_.resize(n);
  pathLength_.resize(n);
  sequenceStart_.reserve(n + 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (term, occurrences) of one field
  double totals[kFields] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const SearchInput& op = ops[i];
    methodBit_[i] = methodBit(op.method);
    pathLength_[i] = static_cast<std::uint16_t>(std::min<std::size_t>(op.path.size(), 0xFFFF));
    // Operation i owns the sequence from sequenceStart_[i] up to sequenceStart_[i + 1]; the extra
    // entry pushed after the loop closes the last one.
    sequenceStart_.push_back(static_cast<std::uint32_t>(sequences_.size()));
    for (int f = 0; f < kFields; ++f) {
      const std::vector<std::string> words = fieldWords(op, f);
      counts.clear();
      std::uint32_t length = 0;
      for (const auto& w : words) {
        const auto [seenAt, first] = seen.try_emplace(w);
        SeenWord& word = seenAt->second;
        if (first) {
          word.indexable = indexable(w);
          const auto next = static_cast<std::uint32_t>(ids.size());
          // The next free id is used only when the stem is new; a known stem returns the id it
          // has, so "create" and "created" share one term and ids stay without gaps.
          if (word.indexable) word.term = ids.try_emplace(stemWord(w), next).first->second;
        }
        // Stop words count neither towards the length nor in the sequence, so a phrase test sees
        // "list of repos" as two neighbouring terms.
        if (!word.indexable) continue;
        // Words of letters only are worth suggesting: "000" of bulk000 is not.
        if (!word.suggested && f != kDescription && vocabulary.size() < (1u << 20) &&
            std::any_of(w.begin(), w.end(), [](char ch) { return !(ch >= '0' && ch <= '9'); })) {
          // Stored unstemmed, since these words are shown to the caller. Descriptions add none,
          // but a word first met in one can still enter later from a name, summary, path or tag,
          // which is why suggested is kept apart from indexable.
          vocabulary.insert(w);
          word.suggested = true;
        }
        ++length;
        counts.emplace_back(word.term, 1);
        if (f == kName || f == kSummary) sequences_.push_back(word.term);
      }
      if (f == kName) sequences_.push_back(kBreak);
      // Sorting brings equal terms together, so the length of a run is the term's count: 7, 3, 7
      // becomes 3 once and 7 twice. The count is capped at 255 to fit its byte.
      std::sort(counts.begin(), counts.end());
      for (std::size_t k = 0; k < counts.size();) {
        std::size_t e = k;
        while (e < counts.size() && counts[e].first == counts[k].first) ++e;
        entries.push_back({counts[k].first, static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(f),
                           static_cast<std::uint8_t>(std::min<std::size_t>(e - k, 255))});
        k = e;
      }
      lengths[f][i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF));
      totals[f] += length;
    }
  }
  sequenceStart_.push_back(static_cast<std::uint32_t>(sequences_.size()));
  decltype(seen)().swap(seen);
  const float fieldWeight[kFields] = {weights_.name, weights_.summary, weights_.path, weights_.tags,
                                      weights_.description};
  for (int f = 0; f < kFields; ++f) {
    // The floor of 1 avoids a division by zero when a field is empty in all operations.
    const float average = n == 0 ? 1.0f : std::max(1.0f, float(totals[f] / n));
    scale_[f].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The field's weight and its length correction in one factor, so that rank only multiplies.
      // With kB 0.75 and an average of 10 words, a field of 10 words divides the weight by 1, and
      // one of 20 words by 0.25 + 0.75 * 2 = 1.75.
      scale_[f][i] = fieldWeight[f] / (1.0f - kB[f] + kB[f] * float(lengths[f][i]) / average);
    }
  }

  // Term ids in byte-wise order of the stems, so that a query bisects.
  terms_.resize(ids.size());
  for (auto& [stem, id] : ids) terms_[id] = stem;
  std::vector<std::uint32_t> order(terms_.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return terms_[a] < terms_[b]; });
  std::vector<std::uint32_t> renamed(order.size());
  std::vector<std::string> sorted(order.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    // order leads from new id to old, renamed from old to new. If user, issue, repo had ids 0, 1,
    // 2, the sorted order is issue, repo, user, order is 1, 2, 0 and renamed is 2, 0, 1.
    renamed[order[k]] = k;
    sorted[k] = std::move(terms_[order[k]]);
  }
  terms_ = std::move(sorted);
  decltype(ids)().swap(ids);
  for (auto& t : sequences_) {
    // Break marks are not term ids and have no place in renamed.
    if (t != kBreak) t = renamed[t];
  }
  for (int f = 0; f < kFields; ++f) {
    Postings& p = fields_[f];
    // A counting sort by term. Each count goes one place further on, so that the running sum turns
    // it into ranges: counts 2, 0, 3 give starts 0, 2, 2, 5, and term t owns the places from
    // start[t] up to start[t + 1].
    p.start.assign(terms_.size() + 1, 0);
    for (const Entry& e : entries) {
      if (e.field == f) ++p.start[renamed[e.term] + 1];
    }
    for (std::size_t k = 1; k < p.start.size(); ++k) p.start[k] += p.start[k - 1];
    p.ops.resize(p.start.back());
    p.counts.resize(p.start.back());
    // The next free place for each term; start itself must stay unchanged for the lookups.
    std::vector<std::uint32_t> next(p.start.begin(), p.start.end() - 1);
    // Entries come in operation order, so each term's list is ascending.
    for (const Entry& e : entries) {
      if (e.field != f) continue;
      const std::uint32_t at = next[renamed[e.term]]++;
      p.ops[at] = e.op;
      p.counts[at] = e.count;
    }
  }
  vocabulary_.assign(vocabulary.begin(), vocabulary.end());
  std::sort(vocabulary_.begin(), vocabulary_.end());
}

// Returns -1 for a stem that no operation holds; the signed 64-bit type leaves room for that
// beside all 32-bit ids. Needs terms_ in sorted order.
std::int64_t SearchIndex::termId(std::string_view stem) const {
  auto it = std::lower_bound(terms_.begin(), terms_.end(), stem);
  if (it == terms_.end() || *it != stem) return -1;
  return it - terms_.begin();
}

// Scores all operations first and applies keep afterwards, so a category filter changes which
// operations appear but not their scores. The matched count covers everything that passes keep,
// while best holds at most wanted positions, best first.
SearchIndex::Ranking SearchIndex::rank(std::string_view query, const std::function<bool(std::uint32_t)>& keep,
                                      std::size_t wanted) const {
  const std::size_t n = size();
  Ranking out;
  if (n == 0) return out;
  const std::vector<std::string> words = splitWords(query);

  // Concepts: each query word (its stem), with its synonyms at a lower weight.
  struct Concept {
    std::vector<std::pair<std::int64_t, float>> terms;
  };
  std::vector<Concept> concepts;
  // The query's own words in order, each as its term and its synonyms' terms.
  std::vector<std::vector<std::pair<std::int64_t, float>>> phrase;
  std::uint32_t wholeMask = 0;  // the concepts of the query's own words
  std::uint8_t hint = 0;
  std::vector<std::string> seen;
  // Also records the stem when it is new. A word repeated in the query therefore forms one concept
  // and does not count twice.
  auto known = [&](const std::string& stem) {
    if (std::find(seen.begin(), seen.end(), stem) != seen.end()) return true;
    seen.push_back(stem);
    return false;
  };
  auto addSynonyms = [&](Concept& c, std::string_view w) {
    auto add = [&](std::string_view s) {
      // Stems absent from the index are left out, and so are ones already present, which lets the
      // query's own word keep its full weight when its group lists it again.
      const std::int64_t id = termId(stemWord(s));
      if (id < 0) return;
      for (const auto& t : c.terms) {
        if (t.first == id) return;
      }
      c.terms.emplace_back(id, kSynonymWeight);
    };
    const std::string stem = stemWord(w);
    for (const auto& g : kSynonymGroups) {
      // Compared by stem, so "photos" in a query reaches the group of "photo".
      if (std::none_of(g.begin(), g.end(), [&](std::string_view s) { return !s.empty() && stemWord(s) == stem; })) {
        continue;
      }
      for (const auto& s : g) {
        if (!s.empty()) add(s);
      }
    }
    for (const auto& o : kOneWay) {
      if (o.words.find(' ') != std::string_view::npos || stemWord(o.words) != stem) continue;
      for (const auto& s : o.adds) {
        if (!s.empty()) add(s);
      }
    }
  };
  // A long text is read up to its first kMaxQueryTerms concepts, or a few times as many
  // words, whichever comes first: the answer is bounded whatever the query's size.
  std::size_t examined = 0;
  for (std::size_t k = 0; k < words.size() && concepts.size() < kMaxQueryTerms && examined < 4 * kMaxQueryTerms;
       ++k) {
    const std::string& w = words[k];
    // A phrase of the one-way table adds its words as one more concept.
    for (const auto& o : kOneWay) {
      if (o.words.find(' ') == std::string_view::npos) continue;
      // Walks the phrase and the query side by side from word k. For "who am i" all three raw
      // words must follow each other, although "who", "am" and "i" are stop words and form no
      // concept of their own.
      std::size_t at = k, pos = 0;
      bool whole = true;
      while (pos <= o.words.size()) {
        std::size_t e = o.words.find(' ', pos);
        if (e == std::string_view::npos) e = o.words.size();
        if (at >= words.size() || words[at] != o.words.substr(pos, e - pos)) {
          whole = false;
          break;
        }
        ++at;
        pos = e + 1;
      }
      if (!whole) continue;
      for (const auto& s : o.adds) {
        if (s.empty()) continue;
        const std::string stem = stemWord(s);
        const std::int64_t id = termId(stem);
        // Each added word is a concept of its own, so their scores add up, unlike synonyms within
        // one concept, where only the best counts. The id is tested first, so that an unknown stem
        // is not recorded as seen.
        if (id >= 0 && !known(stem)) concepts.push_back(Concept{{{id, kSynonymWeight}}});
      }
    }
    for (const auto& v : kVerbHints) {
      // Must come before the stop word test: "what", "which" and "who" are stop words and still
      // hint at GET.
      if (v.verb == w) hint |= v.methods;
    }
    if (!indexable(w)) continue;
    ++examined;
    const std::string stem = stemWord(w);
    const std::int64_t id = termId(stem);
    Concept c;
    if (id >= 0) c.terms.emplace_back(id, 1.0f);
    addSynonyms(c, w);
    // Every word goes in, also a repeated one or one without any known term, because the phrase
    // test needs the query complete and in order. An empty entry later rules the phrase out.
    phrase.push_back(c.terms);
    if (known(stem) || c.terms.empty()) continue;
    // The concept's bit is the position it is about to take, so this line must precede the
    // push_back.
    wholeMask |= std::uint32_t(1) << concepts.size();
    concepts.push_back(std::move(c));
  }
  if (concepts.empty()) return out;

  // score sums over the concepts, best holds the current concept's best term, and acc the current
  // term's weighted count. Zero marks an operation not reached yet, and only the entries on the
  // touched lists are reset, which spares clearing n values for each term.
  std::vector<float> score(n, 0.0f), acc(n, 0.0f), best(n, 0.0f);
  // Per operation, a bit per concept found in its name or summary, so that only those
  // holding every word of the query are looked at for the whole query.
  std::vector<std::uint32_t> named(n, 0);
  std::vector<std::uint32_t> touched, conceptTouched, matched;
  for (std::size_t ci = 0; ci < concepts.size(); ++ci) {
    const Concept& c = concepts[ci];
    const std::uint32_t bit = std::uint32_t(1) << ci;
    for (const auto& [id, weight] : c.terms) {
      // A synonym counts only where the operation names itself: name, summary, path, tags.
      const int fields = weight < 1.0f ? kDescription : kFields;
      for (int f = 0; f < fields; ++f) {
        const Postings& p = fields_[f];
        for (std::uint32_t k = p.start[id]; k < p.start[id + 1]; ++k) {
          const std::uint32_t d = p.ops[k];
          if (acc[d] == 0.0f) touched.push_back(d);
          // The fields are added up before the saturation below, so a term found in both name and
          // summary counts as one frequent term, not as two separate hits.
          acc[d] += scale_[f][d] * float(p.counts[k]);
          if (f <= kSummary) named[d] |= bit;
        }
      }
      const float df = float(touched.size());
      // Rare terms weigh more. Among 100 operations, a term held by 1 gives ln(1 + 99.5 / 1.5),
      // about 4.2, and one held by 50 gives ln 2, about 0.69. The added 1 keeps the value positive
      // even for a term that all of them hold.
      const float idf = std::log(1.0f + (float(n) - df + 0.5f) / (df + 0.5f));
      for (std::uint32_t d : touched) {
        const float s = weight * idf * acc[d] * (kK1 + 1.0f) / (kK1 + acc[d]);
        if (best[d] == 0.0f) conceptTouched.push_back(d);
        // The best of a word and its synonyms counts, so an operation gains nothing by using
        // several names for the same thing.
        best[d] = std::max(best[d], s);
        acc[d] = 0.0f;
      }
      touched.clear();
    }
    for (std::uint32_t d : conceptTouched) {
      if (score[d] == 0.0f) matched.push_back(d);
      score[d] += best[d];
      best[d] = 0.0f;
    }
    conceptTouched.clear();
  }

  // The whole query in the name or the summary.
  const bool phraseKnown = !phrase.empty() && std::none_of(phrase.begin(), phrase.end(), [](const auto& p) {
    return p.empty();
  });
  auto holdsPhrase = [&](std::uint32_t d) {
    if (!phraseKnown) return false;
    // Name terms, the break mark, then summary terms of this operation.
    const std::uint32_t* b = sequences_.data() + sequenceStart_[d];
    const std::uint32_t* e = sequences_.data() + sequenceStart_[d + 1];
    auto holds = [&](std::size_t k, std::uint32_t t) {
      return std::any_of(phrase[k].begin(), phrase[k].end(), [&](const auto& x) { return std::uint32_t(x.first) == t; });
    };
    // The query's words in order, at most one other word between two of them.
    for (const std::uint32_t* p = b; p < e; ++p) {
      const std::uint32_t* at = p;
      std::size_t k = 0;
      while (k < phrase.size() && at < e) {
        if (holds(k, *at)) {
          ++k;
          ++at;
        } else if (k > 0 && at + 1 < e && *at != kBreak && holds(k, at[1])) {
          ++k;
          at += 2;
        } else {
          break;
        }
      }
      if (k == phrase.size()) return true;
    }
    return false;
  };
  struct Ranked {
    bool whole;
    float score;
    std::uint32_t op;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(matched.size());
  for (std::uint32_t d : matched) {
    if (keep && !keep(d)) continue;
    float s = score[d];
    if ((methodBit_[d] & hint) != 0) s *= 1.0f + kVerbBoost;
    // The bit test is cheap and rules out most work: the sequence is walked only if the name or
    // summary holds each concept of the query's own words.
    ranked.push_back({(named[d] & wholeMask) == wholeMask && holdsPhrase(d), s, d});
  }
  // A whole phrase outranks any score, and equal scores prefer the shorter path. The position as
  // last resort makes the order complete, so pages fetched by separate calls with growing offsets
  // fit together.
  auto before = [&](const Ranked& a, const Ranked& b) {
    if (a.whole != b.whole) return a.whole;
    if (a.score != b.score) return a.score > b.score;
    if (pathLength_[a.op] != pathLength_[b.op]) return pathLength_[a.op] < pathLength_[b.op];
    return a.op < b.op;
  };
  out.matched = ranked.size();
  const std::size_t k = std::min(wanted, ranked.size());
  // Sorts only the part that is returned; the rest stays in no particular order.
  std::partial_sort(ranked.begin(), ranked.begin() + std::ptrdiff_t(k), ranked.end(), before);
  out.best.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.best.push_back(ranked[i].op);
  return out;
}

// Compares up to four indexable words of the query, each at most 40 bytes long, with the whole
// vocabulary, which keeps the work bounded for long queries.
std::vector<std::string> SearchIndex::closestWords(std::string_view query, std::size_t n) const {
  std::vector<std::pair<std::size_t, std::string_view>> best;  // (distance, word), at most n, nearest first
  std::vector<std::string> words = splitWords(query);
  std::size_t tried = 0;
  for (const auto& w : words) {
    if (!indexable(w) || w.size() > 40) continue;
    if (++tried > 4) break;
    for (const auto& v : vocabulary_) {
      // While there is room, the bound is the longer length, which no edit distance exceeds, so
      // every word gets in. Once the list is full, a word must be at least as near as the last one
      // kept.
      const std::size_t bound = best.size() < n ? std::max<std::size_t>(w.size(), v.size()) : best.back().first;
      const std::size_t d = editDistance(w, v, bound);
      if (d > bound) continue;
      const std::pair<std::size_t, std::string_view> cand{d, v};
      if (std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.second == v; }) != best.end()) continue;
      // Pairs compare by distance and then by word, so equal distances are listed alphabetically
      // and the last entry is the one to drop.
      best.insert(std::upper_bound(best.begin(), best.end(), cand), cand);
      if (best.size() > n) best.pop_back();
    }
  }
  // best holds views into vocabulary_; the result is copied so that it does not depend on the
  // index.
  std::vector<std::string> out;
  for (const auto& [d, v] : best) out.emplace_back(v);
  return out;
}

// An estimate from capacities, without allocator overhead or the object itself. Strings of up to
// 15 characters are taken to sit inside their string object; longer ones add their buffer and its
// terminating zero.
std::size_t SearchIndex::memoryBytes() const {
  std::size_t b = 0;
  for (const auto& t : terms_) b += sizeof t + (t.size() > 15 ? t.capacity() + 1 : 0);
  for (const auto& v : vocabulary_) b += sizeof v + (v.size() > 15 ? v.capacity() + 1 : 0);
  for (int f = 0; f < kFields; ++f) {
    b += fields_[f].start.capacity() * 4 + fields_[f].ops.capacity() * 4 + fields_[f].counts.capacity();
    b += scale_[f].capacity() * sizeof(float);
  }
  b += methodBit_.capacity() + pathLength_.capacity() * 2 + sequenceStart_.capacity() * 4 + sequences_.capacity() * 4;
  return b;
}

}  // namespace facade
