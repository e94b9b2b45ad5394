// searchOperations: the category overview, operations of a category page by page, and
// operations ranked for a query (facade/search_index.h).
#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include "common/text.h"
#include "common/utf8.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"
#include "facade/search_index.h"

namespace facade {

namespace {

// A limit or offset from the caller goes through countArg, so a page holds between 1 and kMaxLimit
// operations whatever number is asked for.
constexpr std::size_t kDefaultLimit = 10;
constexpr std::size_t kMaxLimit = 50;
constexpr std::size_t kMaxSummaryChars = 100;
constexpr std::size_t kClosestWords = 8;
constexpr std::size_t kMaxCategoriesListed = 40;
constexpr std::size_t kMaxQuotedQuery = 60;

// Whether an operation with these tags is in the category: untagged operations
// belong to "other", and categories compare under case folding.
bool hasTag(std::string_view category, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (common::equalFold(t, category)) return true;
  }
  // An operation tagged "Other" is already caught by the loop; this line adds the ones without a
  // single tag. With an empty category the result is false for them, so callers test for that
  // first.
  return tags.empty() && common::equalFold(category, "other");
}

// A whole number argument within [low, high]; fallback when missing or not a number.
std::size_t countArg(const common::Json& args, std::string_view key, std::size_t fallback, std::size_t low,
                     std::size_t high) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // Written as a negation so that a NaN also ends up at low. Both range checks must come before
  // the cast, since converting a double that does not fit into size_t is undefined.
  if (!(v >= double(low))) return low;
  if (v >= double(high)) return high;
  // A fraction is dropped: 7.9 gives 7.
  return static_cast<std::size_t>(v);
}

// text cut to at most max characters, the last of them "…" when anything is cut.
std::string cutText(std::string text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const common::utf8::Rune c = common::utf8::decode(text, i);
    // Counts decoded characters, not bytes, so a cut never falls inside a multi-byte character.
    // With max 5, "abcdefg" stops at e with more text behind it and becomes "abcd…", while "abcde"
    // ends right there and stays whole.
    if (++chars == max && i + c.width < text.size()) {
      // Blanks before the cut go too, so the ellipsis follows a word directly.
      std::size_t end = i;
      while (end > 0 && text[end - 1] == ' ') --end;
      text.resize(end);
      text += "\u2026";
      return text;
    }
    i += c.width;
  }
  return text;
}

// Lines follow the order of r.tags; a category that byTag does not hold is listed with 0 rather
// than skipped.
std::string categoryLines(const registry& r) {
  std::string out;
  for (const auto& t : r.tags) {
    auto it = r.byTag.find(t);
    std::size_t n = it == r.byTag.end() ? 0 : it->second.size();
    out += "  " + t + " (" + std::to_string(n) + ")\n";
  }
  return out;
}

std::string overview(const registry& r) {
  return std::to_string(r.entries.size()) + " operations in " + std::to_string(r.tags.size()) +
         " categories. Call searchOperations with a category or query to drill in.\n\nCategories:\n" +
         categoryLines(r);
}

// The answer when no operation holds a word of the query: the API's words nearest to
// the query's, and the categories when they are few.
std::string nothingFound(const registry& r, std::string_view query) {
  // The query is quoted back shortened, so a very long one cannot swell the answer.
  std::string out = "no operation matches '" + cutText(std::string(query), kMaxQuotedQuery) + "'";
  const std::vector<std::string> words = r.search.closestWords(query, kClosestWords);
  if (!words.empty()) out += "; this API's words include: " + common::join(words, ", ");
  out += ".\n";
  if (r.tags.size() <= kMaxCategoriesListed) {
    out += "\nCategories:\n" + categoryLines(r);
  } else {
    out += "\nCall searchOperations with no arguments to see the " + std::to_string(r.tags.size()) + " categories.\n";
  }
  return out;
}

// Gives lines like "  listUsers — GET /users — List all users". Markup can be all there is on the
// description's first line, so emptiness is tested after stripping, and the last dash is left out
// with the text.
void appendLine(std::string& out, const std::string& name, const specloader::ToolSpec& op) {
  out += "  ";
  out += name;
  out += " \u2014 ";
  out += op.Method;
  out += ' ';
  out += op.Path;
  std::string line = cutText(stripMarkup(firstLine(op.Description)), kMaxSummaryChars);
  if (!line.empty()) {
    out += " \u2014 ";
    out += line;
  }
  out += '\n';
}

}  // namespace

mcp::ToolResult Facade::handleSearch(const common::Context&, const mcp::CallToolRequest& req) const {
  // Holds one registry for the whole call: the positions that rank returns are used on r->entries
  // below, so both must come from the same registry and list operations in the same order.
  std::shared_ptr<const registry> r = reg.load();
  if (r->entries.empty()) {
    return mcp::ToolResult::ok(
        "No operations available yet \u2014 korvaxis-server is not reachable. It will appear once the server is up.");
  }
  const common::Json& args = argsOf(req);
  const std::string_view query = common::trimSpace(textArg(args, "query"));
  const std::string_view category = common::trimSpace(textArg(args, "category"));
  if (query.empty() && category.empty()) return mcp::ToolResult::ok(overview(*r));
  const std::size_t limit = countArg(args, "limit", kDefaultLimit, 1, kMaxLimit);
  // Capping the offset at the number of operations also keeps offset + limit from overflowing.
  const std::size_t offset = countArg(args, "offset", 0, 0, r->entries.size());

  auto inCategory = [&](std::uint32_t i) { return category.empty() || hasTag(category, r->entries[i].op->Tags); };
  std::vector<std::uint32_t> matches;  // the first offset + limit of them
  std::size_t matched = 0;
  if (!query.empty()) {
    // An empty function tells rank that there is nothing to filter. Asking for offset + limit
    // results gives just enough of the order to cut the page from.
    SearchIndex::Ranking ranking =
        r->search.rank(query, category.empty() ? std::function<bool(std::uint32_t)>() : inCategory, offset + limit);
    // The count is taken after the category filter, so this answer also comes when the query
    // matches only operations outside the category.
    if (ranking.matched == 0) return mcp::ToolResult::ok(nothingFound(*r, query));
    matched = ranking.matched;
    matches = std::move(ranking.best);
  } else {
    // Without a query there is nothing to rank by: all operations of the category are collected,
    // in registry order.
    for (std::uint32_t i = 0; i < r->entries.size(); ++i) {
      if (inCategory(i)) matches.push_back(i);
    }
    if (matches.empty()) {
      return mcp::ToolResult::ok(
          "No operations matched. Call searchOperations with no arguments to see the categories.");
    }
    matched = matches.size();
  }

  // With 23 matches, offset 20 and limit 10, first is 20 and last is 23, so 3 are shown and no
  // further page is offered. An offset past the end gives first == last and an empty page. As last
  // is at most offset + limit, matches[k] exists even when rank returned only that many.
  const std::size_t first = std::min(offset, matched);
  const std::size_t last = std::min(first + limit, matched);
  std::string out = std::to_string(matched) + " operation(s) matched, " + std::to_string(last - first) + " shown";
  if (first > 0) out += " from offset " + std::to_string(first);
  out += query.empty() ? ":\n" : ", best first:\n";
  for (std::size_t k = first; k < last; ++k) {
    const specloader::ToolSpec& op = *r->entries[matches[k]].op;
    appendLine(out, op.Name, op);
  }
  if (last < matched) {
    out += "  \u2026 and " + std::to_string(matched - last) + " more: offset " + std::to_string(last) +
           " shows the next.\n";
  }
  out += "\nUse describeOperation(name) for arguments, callOperation(name, arguments) to run.";
  return mcp::ToolResult::ok(std::move(out));
}

}  // namespace facade
