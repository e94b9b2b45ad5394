#include "common/hops.h"

#include <utility>

#include "common/http_text.h"
#include "common/text.h"

namespace common {
namespace {

// The plan of the hop after from, which answered with r.
HopPlan nextHop(const HopRules& rules, const HopPlan& from, const Redirect& r, const std::string& firstOrigin) {
  HopPlan next;
  next.redirects = from.redirects + 1;
  next.url = r.location;
  // The target is the server's text and may echo a credential.
  next.shown = rules.creds != nullptr ? redactSecrets(*rules.creds, r.location) : r.location;
  next.origin = urlOrigin(next.url);
  next.toBase = !rules.baseOrigin.empty() && next.origin == rules.baseOrigin;
  next.atFirstOrigin = from.atFirstOrigin && next.origin == firstOrigin;
  next.asGet = from.asGet || (r.code != 307 && r.code != 308);
  return next;
}

// Sets plan.left from the time spent since start; false when none is left.
bool timeLeft(const HopRules& rules, std::chrono::steady_clock::time_point start, HopPlan& plan) {
  if (rules.limit.count() <= 0) return true;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  plan.left = rules.limit - spent;
  return plan.left.count() > 0;
}

}  // namespace

HopsEnd followHops(const HopRules& rules, std::string url, std::string shown,
                   const std::function<std::optional<Redirect>(const HopPlan&)>& run, HopPlan& last,
                   std::string origin) {
  const auto start = std::chrono::steady_clock::now();
  HopPlan plan;
  plan.url = std::move(url);
  plan.shown = std::move(shown);
  plan.origin = origin.empty() ? urlOrigin(plan.url) : std::move(origin);
  plan.toBase = !rules.baseOrigin.empty() && plan.origin == rules.baseOrigin;
  const std::string firstOrigin = plan.origin;
  for (;;) {
    if (!timeLeft(rules, start, plan)) {
      last = std::move(plan);
      return HopsEnd::kTimedOut;
    }
    std::optional<Redirect> redirect = run(plan);
    if (!redirect) {
      last = std::move(plan);
      return HopsEnd::kDone;
    }
    if (plan.redirects == rules.maxRedirects) {
      last = std::move(plan);
      return HopsEnd::kTooManyRedirects;
    }
    plan = nextHop(rules, plan, *redirect, firstOrigin);
  }
}

const OperationSecurity& noToken() {
  static const OperationSecurity kNoToken{TokenPlace::kNone, std::string(), std::string(), std::string()};
  return kNoToken;
}

namespace {

// lines, then every configured header, then the token's header, into list: the header
// list of a hop to the base origin. False when out of memory.
bool credentialHeaders(const curl_slist* lines, const Credentials& creds, const OperationSecurity& security,
                       CurlList& list) {
  list.reset();
  bool failed = false;
  const auto add = [&list, &failed](const std::string& line) {
    if (!appendCurlLine(list, line.c_str())) failed = true;
  };
  // A cookie token joins the call's own Cookie header (from cookie parameters), as a
  // request carries one Cookie header.
  std::string cookiePair;
  if (creds.token && security.place == TokenPlace::kCookie && !creds.hasHeader("Cookie")) {
    cookiePair = security.name + "=" + std::string(creds.token->reveal());
  }
  for (const curl_slist* l = lines; l != nullptr; l = l->next) {
    const std::string_view line = l->data;
    if (!cookiePair.empty() && line.size() > 7 && asciiEqualFold(line.substr(0, 7), "Cookie:")) {
      add(std::string(line) + "; " + cookiePair);
      cookiePair.clear();
    } else {
      add(l->data);
    }
  }
  for (const SecretHeader& h : creds.headers) {
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": ";  // libcurl sends "Name;" as a header with an empty value
    line += h.value.reveal();
    add(line);
  }
  if (creds.token) {
    const std::string_view token = creds.token->reveal();
    std::string line;
    switch (security.place) {
      case TokenPlace::kBearer:
        if (!creds.hasHeader("Authorization")) line = "Authorization: Bearer " + std::string(token);
        break;
      case TokenPlace::kBasic:
        if (!creds.hasHeader("Authorization")) line = "Authorization: Basic " + base64(token);
        break;
      case TokenPlace::kHeader:
        if (!creds.hasHeader(security.name)) line = security.name + ": " + std::string(token);
        break;
      case TokenPlace::kCookie:
        if (!cookiePair.empty()) line = "Cookie: " + cookiePair;
        break;
      case TokenPlace::kQuery:
      case TokenPlace::kNone:
        break;
    }
    if (!line.empty()) add(line);
  }
  if (failed) list.reset();
  return !failed;
}

}  // namespace

Result<void> attachCredentials(CurlOptions& options, const HopPlan& plan, const curl_slist* lines,
                               const Credentials* creds, const OperationSecurity& security, CurlList& keep) {
  if (creds == nullptr || !plan.toBase) {
    options.set(CURLOPT_HTTPHEADER, lines);
    return {};
  }
  if (!credentialHeaders(lines, *creds, security, keep)) return Error("out of memory");
  options.set(CURLOPT_HTTPHEADER, keep.get());
  if (creds->password) {
    // Set afresh for each hop that goes to the base origin; curl_easy_reset clears
    // them for every other.
    options.set(CURLOPT_USERNAME, creds->user.c_str())
        .set(CURLOPT_PASSWORD, std::string(creds->password->reveal()).c_str());
  }
  return {};
}

}  // namespace common
