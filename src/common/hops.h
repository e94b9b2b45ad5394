// Following redirects hop by hop, for the document fetch and the dispatcher alike.
// What a hop may carry is decided from its URL alone (planned here), and the
// configured credentials join a hop in one function that reads that decision
// (attachCredentials). Each transfer keeps its own handles, callbacks and failure
// texts: it hands followHops one function that sends one hop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/curl.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/security.h"

namespace common {

// What holds for every hop of one exchange.
struct HopRules {
  std::string_view baseOrigin;          // credentials go only here; empty: nowhere
  std::chrono::milliseconds limit{0};   // overall, from the first hop; 0: none
  int maxRedirects = 10;
  const Credentials* creds = nullptr;   // redacts the targets quoted in texts; null: none
};

// One hop, planned before it is sent.
struct HopPlan {
  int redirects = 0;   // how many redirects led here
  std::string url;     // on the wire
  std::string shown;   // in texts: the query secret as "***", redirect targets redacted
  std::string origin;  // urlOrigin(url)
  // Same scheme, host and port as the base URL: the configured credentials go.
  bool toBase = false;
  // Every hop so far, this one included, went to the first hop's origin: the call's
  // own header and cookie parameters go.
  bool atFirstOrigin = true;
  // A 301, 302 or 303 led here: a method other than GET and HEAD goes as GET,
  // without its body (307 and 308 repeat the request as it was).
  bool asGet = false;
  std::chrono::milliseconds left{0};  // of the overall limit; 0 when there is none
};

// A redirect a hop answered with, to follow.
struct Redirect {
  long code = 0;
  std::string location;  // absolute, as libcurl resolved it
};

enum class HopsEnd {
  kDone,              // run ended the exchange (with an answer or a failure of its own)
  kTimedOut,          // no time was left before a hop
  kTooManyRedirects,  // a hop past maxRedirects would have been needed
};

// Sends the first hop (url on the wire, shown in texts), then every redirect run
// answers with, each hop planned by the rules. run sends one hop and returns the
// redirect to follow, or nothing when the exchange is over. last is the plan the
// exchange ended on: for kTimedOut the hop that was not sent, for kTooManyRedirects
// the hop whose answer was one redirect too many.
// origin is urlOrigin(url) where the caller has it already (a URL is parsed once per
// call); empty: worked out here.
HopsEnd followHops(const HopRules& rules, std::string url, std::string shown,
                   const std::function<std::optional<Redirect>(const HopPlan&)>& run, HopPlan& last,
                   std::string origin = {});

// The one place where a hop gets the configured credentials, and only a hop to the
// base origin (plan.toBase): its header list becomes lines (a cookie token joined to
// their Cookie line), then every configured header, then the token's header as
// security places it unless a configured header has that name; the base URL's user and
// password are set too. Any other hop, or one without creds, sends lines as they are.
// keep holds a list made for the hop. Fails only when out of memory.
Result<void> attachCredentials(CurlOptions& options, const HopPlan& plan, const curl_slist* lines,
                               const Credentials* creds, const OperationSecurity& security, CurlList& keep);

// A placement that sends no token: the document fetch sends the configured headers
// and the base URL's user and password only.
const OperationSecurity& noToken();

}  // namespace common
