#include "specloader/param_refs.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "common/text.h"

namespace specloader {

namespace {

constexpr std::string_view kComponentParams = "#/components/parameters/";


// The parameter a pointer names: paths/<key>/parameters/<i>,
// paths/<key>/<method>/parameters/<i> or components/parameters/<name>; null otherwise.
const parameter* target(const document& doc, const std::vector<std::string>& t) {
  auto at = [](const std::vector<parameter>& list, const std::string& index) -> const parameter* {
    if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    if (index.size() > 1 && index[0] == '0') return nullptr;
    const std::size_t i = std::stoul(index);
    return i < list.size() ? &list[i] : nullptr;
  };
  if (t.size() == 3 && t[0] == "components" && t[1] == "parameters") {
    auto it = doc.Components.Parameters.find(t[2]);
    return it == doc.Components.Parameters.end() ? nullptr : &it->second;
  }
  if (t.size() < 4 || t[0] != "paths") return nullptr;
  auto item = doc.Paths.find(t[1]);
  if (item == doc.Paths.end()) return nullptr;
  if (t.size() == 4) return t[2] == "parameters" ? at(item->second.Parameters, t[3]) : nullptr;
  if (t.size() != 5 || t[3] != "parameters") return nullptr;
  for (const Method& m : kMethods) {
    const std::unique_ptr<operation>& op = item->second.*m.op;
    if (m.field == t[2] && op != nullptr) return at(op->Parameters, t[4]);
  }
  return nullptr;
}

bool needsResolving(const std::string& ref) {
  return ref.rfind("#/paths/", 0) == 0 || (ref.rfind(kComponentParams, 0) == 0 && ref.find('%') != std::string::npos);
}

// The record p's reference leads to, at most a few hops away; null when it leads
// nowhere.
const parameter* resolved(const document& doc, const parameter& p) {
  const parameter* at = &p;
  std::vector<std::string> tokens;
  for (int hop = 0; hop < 8 && !at->Ref.empty(); ++hop) {
    if (!pointerTokens(at->Ref.str(), tokens)) return nullptr;
    at = target(doc, tokens);
    if (at == nullptr) return nullptr;
  }
  return at->Ref.empty() ? at : nullptr;
}

}  // namespace

bool pointerTokens(std::string_view ref, std::vector<std::string>& tokens) {
  tokens.clear();
  if (ref.empty() || ref[0] != '#') return false;
  std::string pointer;
  pointer.reserve(ref.size());
  for (std::size_t i = 1; i < ref.size(); ++i) {
    if (ref[i] != '%') {
      pointer += ref[i];
      continue;
    }
    if (i + 2 >= ref.size()) return false;
    const int hi = common::hexDigitValue(ref[i + 1]), lo = common::hexDigitValue(ref[i + 2]);
    if (hi < 0 || lo < 0) return false;
    pointer += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (pointer.empty()) return true;  // the whole document
  if (pointer[0] != '/') return false;
  std::string token;
  for (std::size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
      continue;
    }
    if (pointer[i] != '~') {
      token += pointer[i];
      continue;
    }
    if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
    token += pointer[++i] == '0' ? '~' : '/';
  }
  return true;
}

void resolveParamRefs(document& doc) {
  // Targets are read from the records as written and copied in afterwards, so that
  // the order of resolving does not matter.
  std::vector<std::pair<parameter*, parameter>> found;
  auto visit = [&](std::vector<parameter>& list) {
    for (parameter& p : list) {
      if (!needsResolving(p.Ref.str())) continue;
      if (const parameter* t = resolved(doc, p)) found.emplace_back(&p, *t);
    }
  };
  for (auto& [path, item] : doc.Paths) {
    visit(item.Parameters);
    for (const Method& m : kMethods) {
      if (item.*m.op != nullptr) visit((item.*m.op)->Parameters);
    }
  }
  for (auto& [p, t] : found) *p = std::move(t);
}

}  // namespace specloader
