// searchOperations: the category overview, and operations by category and/or keyword.
#include <string.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>
#include <string>

#include "common/text.h"
#include "common/utf8.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"

namespace facade {

namespace {

constexpr std::size_t kMaxListed = 80;

// Whether an operation with these tags is in the category: untagged operations
// belong to "other", and categories compare under case folding.
bool hasTag(std::string_view category, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (common::equalFold(t, category)) return true;
  }
  return tags.empty() && common::equalFold(category, "other");
}

// The words of a lower-cased query: runs of letters and digits of at least two
// characters, each once, in query order. Characters outside ASCII count as letters,
// except the punctuation of Latin-1, the general punctuation block (dashes, quotes,
// the ellipsis) and CJK punctuation.
std::vector<std::string> queryWords(std::string_view q) {
  std::vector<std::string> words;
  std::string word;
  std::size_t chars = 0;
  auto flush = [&] {
    if (chars >= 2 && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    word.clear();
    chars = 0;
  };
  for (std::size_t i = 0; i < q.size();) {
    const common::utf8::Rune c = common::utf8::decode(q, i);
    const char32_t cp = c.cp;
    const bool letter = cp < 0x80 ? std::isalnum(static_cast<unsigned char>(cp)) != 0
                                  : !(c.invalid() || cp <= 0xBF || (cp >= 0x2000 && cp <= 0x206F) ||
                                      (cp >= 0x3000 && cp <= 0x303F));
    if (letter) {
      word.append(q.substr(i, c.width));
      ++chars;
    } else {
      flush();
    }
    i += c.width;
  }
  flush();
  return words;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::string overview(const registry& r) {
  std::string out = std::to_string(r.entries.size()) + " operations in " + std::to_string(r.tags.size()) +
                    " categories. Call searchOperations with a category or query to drill in.\n\nCategories:\n";
  for (const auto& t : r.tags) {
    auto it = r.byTag.find(t);
    std::size_t n = it == r.byTag.end() ? 0 : it->second.size();
    out += "  " + t + " (" + std::to_string(n) + ")\n";
  }
  return out;
}

}  // namespace

mcp::ToolResult Facade::handleSearch(const common::Context&, const mcp::CallToolRequest& req) const {
  std::shared_ptr<const registry> r = reg.load();
  if (r->entries.empty()) {
    return mcp::ToolResult::ok(
        "No operations available yet \u2014 korvaxis-server is not reachable. It will appear once the server is up.");
  }
  const common::Json& args = argsOf(req);
  const std::string query = common::toLower(common::trimSpace(textArg(args, "query")));
  const std::string_view category = common::trimSpace(textArg(args, "category"));
  if (query.empty() && category.empty()) return mcp::ToolResult::ok(overview(*r));

  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < r->entries.size(); ++i) {
    const registry::entry& e = r->entries[i];
    if (!query.empty() && !contains(e.haystack, query)) continue;
    if (!category.empty() && !hasTag(category, e.op->Tags)) continue;
    matches.push_back(i);
  }
  std::string out;
  if (matches.empty() && !query.empty()) {
    // The query as a whole occurs nowhere: look for its words instead, most words first.
    const std::vector<std::string> words = queryWords(query);
    std::vector<std::pair<std::size_t, std::size_t>> held;  // (words held, index)
    for (std::size_t i = 0; i < r->entries.size() && !words.empty(); ++i) {
      const registry::entry& e = r->entries[i];
      if (!category.empty() && !hasTag(category, e.op->Tags)) continue;
      std::size_t n = 0;
      for (const auto& w : words) n += contains(e.haystack, w) ? 1 : 0;
      if (n > 0) held.emplace_back(n, i);
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [n, i] : held) matches.push_back(i);
    if (!matches.empty()) {
      out = "No operation matched the whole query; " + std::to_string(matches.size()) +
            " operation(s) match some of its words (" + common::join(words, ", ") + "), most words first:\n";
    }
  } else if (!matches.empty()) {
    out = std::to_string(matches.size()) + " operation(s):\n";
  }
  if (matches.empty()) {
    return mcp::ToolResult::ok("No operations matched. Call searchOperations with no arguments to see the categories.");
  }

  const std::size_t shown = std::min(matches.size(), kMaxListed);
  for (std::size_t k = 0; k < shown; ++k) {
    const specloader::ToolSpec& op = *r->entries[matches[k]].op;
    const std::string& name = op.Name;
    out += "  ";
    out += name;
    out += " \u2014 ";
    out += op.Method;
    out += ' ';
    out += op.Path;
    std::string line = firstLine(op.Description);
    if (!line.empty()) {
      out += " \u2014 ";
      out += line;
    }
    out += '\n';
  }
  if (matches.size() > kMaxListed) {
    out += "  \u2026 and " + std::to_string(matches.size() - kMaxListed) + " more; narrow with a query or category.\n";
  }
  out += "\nUse describeOperation(name) for arguments, callOperation(name, arguments) to run.";
  return mcp::ToolResult::ok(std::move(out));
}

}  // namespace facade
