#include "common/secret.h"

#include <algorithm>
#include <vector>

#include "common/http_text.h"
#include "common/text.h"

namespace common {
namespace {

void replaceAll(std::string& s, std::string_view from) {
  if (from.empty()) return;
  constexpr std::string_view kMask = "***";
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + kMask.size())) {
    s.replace(pos, from.size(), kMask);
  }
}

}  // namespace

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
