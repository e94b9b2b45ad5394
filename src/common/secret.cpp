#include "common/secret.h"

#include <algorithm>
#include <vector>

#include "common/http_text.h"
#include "common/text.h"

namespace common {
namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to = "***") {
  if (from.empty()) return;
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Replaces each occurrence of from in s by to where it stands as a query pair: after
// "?" or "&" and before a byte that cannot continue the value.
void replacePairs(std::string& s, std::string_view from, std::string_view to) {
  // Bytes that a value holds as written (unreserved, escapes, "+"); a value that
  // goes on past the masked one with other bytes is masked up to them, which shows less.
  const auto continues = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%+").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) {
    const std::size_t end = pos + from.size();
    if (pos == 0 || (s[pos - 1] != '?' && s[pos - 1] != '&')) continue;
    if (end < s.size() && continues(static_cast<unsigned char>(s[end]))) continue;
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string maskBaseURL(std::string_view text, std::string_view url) {
  std::string out(text);
  url = url.substr(0, url.find('#'));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?", start), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= start) {
      const std::string_view user = url.substr(start, at - start);
      const std::size_t colon = user.find(':');
      std::string from(url.substr(0, at + 1));
      std::string to(url.substr(0, start));
      to += colon == std::string_view::npos ? std::string_view() : user.substr(0, colon + 1);
      to += "***@";
      replaceAll(out, from, to);
      if (colon == std::string_view::npos && user.size() >= 4) replaceAll(out, user);
    }
  }
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      replacePairs(out, pair, std::string(pair.substr(0, eq + 1)) + "***");
    }
    query.remove_prefix(std::min(amp + 1, query.size()));
  }
  return out;
}

bool Credentials::hasHeader(std::string_view name) const {
  for (const SecretHeader& h : headers) {
    if (asciiEqualFold(h.name, name)) return true;
  }
  return false;
}

constexpr std::size_t kMinRedacted = 4;

std::string redactSecrets(const Credentials& creds, std::string_view text) {
  std::string out(text);
  if (!creds.any()) return out;
  // Longer forms first, so that a secret inside another is not cut out of it halfway.
  std::vector<std::string> forms;
  auto add = [&forms](std::string_view s) {
    // A value of a few bytes ("1", "yes") is no credential, and masking it would
    // garble every port number and word that holds it.
    if (s.size() < kMinRedacted) return;
    forms.emplace_back(s);
    // The query-component form, as a query credential or an echo of it reads: the
    // wire's own escaper, so that the masked form and the sent form are the same bytes.
    std::string escaped = escapeFor(Location::kQuery, s);
    if (escaped != s) forms.push_back(std::move(escaped));
  };
  if (creds.token) {
    add(creds.token->reveal());
    add(base64(creds.token->reveal()));
  }
  if (creds.password) {
    add(creds.password->reveal());
    std::string pair = creds.user;
    pair += ':';
    pair += creds.password->reveal();
    add(base64(pair));
  }
  for (const SecretHeader& h : creds.headers) add(h.value.reveal());
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& f : forms) replaceAll(out, f);
  return out;
}

}  // namespace common
