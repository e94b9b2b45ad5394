// Fetching the OpenAPI document over HTTP with libcurl, redirects followed hop by hop
// by common::followHops.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <new>

#include "common/curl.h"
#include "common/error_text.h"
#include "common/hops.h"
#include "common/http_text.h"
#include "common/large_buffer.h"
#include "common/secret.h"
#include "common/text.h"
#include "specloader/specloader.h"

namespace specloader {
namespace {

constexpr long kTimeoutMs = 5000;  // connecting, redirects and the body together
constexpr int kMaxRedirects = 10;

struct Transfer {
  std::string body;
  std::string status;     // code and reason of the latest response, as sent
  long code = 0;
  bool location = false;  // the latest response names a redirect target
  bool final200 = false;  // the final response's headers arrived with status 200
  bool rejected = false;  // stopped at the end of a final response that is not 200
  bool conditional = false;  // the request carries validators
  bool notModified = false;  // stopped at the end of a 304 answering them
  std::string etag, lastModified;  // of the latest response
  std::size_t expected = 0;  // the 200 response's Content-Length, to size the body once
  common::CurlCallbackError callbackError;  // set when a callback threw (the body outgrew memory)
  // A large body's pages, faulted in ahead of the bytes on a second thread.
  std::optional<common::Prefault> prefault;
  std::size_t faulted = 0;   // the body's room is faulted in up to here
  BodySink* sink = nullptr;  // takes the body instead of body, when set
  bool started = false;      // the sink has been told the body begins
};

// Room reserved ahead for a body whose length is announced; a larger announcement
// only grows the body as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;
// How far a body's pages are first faulted in ahead of its bytes.
constexpr std::size_t kFirstPrefault = std::size_t{8} << 20;
// From this announced length on, the body's pages are faulted in while it arrives.
constexpr std::size_t kPrefaultFrom = std::size_t{4} << 20;

std::string trimmedValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// An entity tag as HTTP writes it: [W/] DQUOTE *etagc DQUOTE, etagc being %x21,
// %x23-7E or a byte from %x80.
bool isEntityTag(std::string_view v) {
  if (v.substr(0, 2) == "W/") v.remove_prefix(2);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  return std::all_of(v.begin() + 1, v.end() - 1, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c != 0x7F);
  });
}

// A date as HTTP writes it (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHTTPDate(std::string_view v) {
  constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  constexpr std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (v.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool digit = v[i] >= '0' && v[i] <= '9';
    if (kShape[i] == '0' ? !digit : kShape[i] != 'A' && kShape[i] != 'a' && v[i] != kShape[i]) return false;
  }
  const auto named = [](std::string_view list, std::string_view name) {
    const std::size_t at = list.find(name);
    return at != std::string_view::npos && at % 4 == 0;
  };
  return named(kDays, v.substr(0, 3)) && named(kMonths, v.substr(8, 3));
}

// Sees every header line of every response, redirects included. A status line
// starts a response; the blank line ends its headers, where the transfer stops
// unless the response is informational, a redirect curl follows, or a 200.
std::size_t onHeader(Transfer& t, char* data, std::size_t total) {
  const std::string_view line = common::trimLineEnd(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    common::StatusLine s = common::parseStatusLine(line);
    t.code = s.code;
    t.status = std::move(s.text);
    t.location = false;
    t.final200 = false;
    t.expected = 0;
    t.etag.clear();
    t.lastModified.clear();
    return total;
  }
  if (line.empty()) {
    if (t.code >= 100 && t.code < 200) return total;
    if (t.code == 304 && t.conditional) {
      t.notModified = true;
      return 0;  // nothing follows that is needed
    }
    if (t.code >= 300 && t.code < 400 && t.location) return total;
    if (t.code == 200) {
      t.final200 = true;
      return total;
    }
    t.rejected = true;
    return 0;  // the body of a failed response is not read
  }
  if (common::asciiStartsWithFold(line, "content-length:")) {
    std::size_t n = 0;
    for (char c : line.substr(15)) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > kMaxReserve) break;
      } else if (c != ' ' && c != '\t') {
        break;
      }
    }
    t.expected = std::min(n, kMaxReserve);
  }
  // A validator is sent back as a header line, so one that HTTP does not allow (a CR
  // in it would start another header) is not kept: the next read is a whole one.
  if (common::asciiStartsWithFold(line, "etag:")) {
    t.etag = trimmedValue(line.substr(5));
    if (!isEntityTag(t.etag)) t.etag.clear();
  }
  if (common::asciiStartsWithFold(line, "last-modified:")) {
    t.lastModified = trimmedValue(line.substr(14));
    if (!isHTTPDate(t.lastModified)) t.lastModified.clear();
  }
  if (common::asciiStartsWithFold(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t.location = !v.empty();
  }
  return total;
}

// An announced length is not memory to take until bytes back it. The room is taken
// once at that length, which is address space only, and its pages are faulted in
// ahead of the bytes no further than the bytes so far justify: kFirstPrefault, then as
// far again as has arrived. A false announcement so costs no memory.
std::size_t onBody(Transfer& t, char* data, std::size_t length) {
  // The body of a redirect followed hop by hop is not needed.
  if (!t.final200 && t.code >= 300 && t.code < 400 && t.location) return length;
  if (!t.final200) return 0;
  if (t.sink != nullptr) {
    if (!t.started) {
      t.started = true;
      t.sink->start(t.expected);
    }
    t.sink->chunk(std::string_view(data, length));
    return length;
  }
  const std::size_t need = t.body.size() + length;
  if (need > t.body.capacity()) {
    t.prefault.reset();  // its pages move with the room
    if (need <= t.expected) common::reserveLarge(t.body, t.expected - t.body.size());
  }
  // Only the announced length's room is faulted in; bytes beyond it grow the body as
  // they come, unfaulted.
  if (t.expected >= kPrefaultFrom && need <= t.expected && t.body.capacity() >= t.expected && need > t.faulted) {
    t.prefault.reset();
    const std::size_t ahead = std::min(t.expected - need, std::max(kFirstPrefault, need));
    t.prefault.emplace(t.body.data() + need, ahead);
    t.faulted = need + ahead;
  }
  t.body.append(data, length);
  return length;
}

// What every hop of one document fetch sends, and where its answer goes.
struct FetchRequest {
  CURL* curl = nullptr;
  std::string shown;                     // the URL as errors name it
  common::CurlList conditions;           // the validators' header lines; null: none
  const common::Credentials* creds = nullptr;  // null: none configured
  Validators* validators = nullptr;
  BodySink* sink = nullptr;
};

// The validators as header lines; null when there are none. Throws std::bad_alloc
// when libcurl cannot take a line.
common::CurlList conditionLines(const Validators* validators) {
  common::CurlList list;
  if (validators == nullptr) return list;
  for (const auto& [name, value] : {std::pair{"If-None-Match: ", &validators->etag},
                                    std::pair{"If-Modified-Since: ", &validators->lastModified}}) {
    if (value->empty()) continue;
    if (!common::appendCurlLine(list, (name + *value).c_str())) throw std::bad_alloc();
  }
  return list;
}

// Every option of one hop, set afresh; keep holds a header list made for the hop.
// Throws std::bad_alloc when libcurl cannot take a header line.
common::Result<void> hopOptions(const FetchRequest& f, const common::HopPlan& plan, Transfer& t, char* errbuf,
                                common::CurlList& keep) {
  curl_easy_reset(f.curl);
  common::CurlOptions options(f.curl);
  options.set(CURLOPT_URL, plan.url.c_str())
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(plan.left.count()))
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .trustStore()
      .set(CURLOPT_ERRORBUFFER, errbuf)
      .set(CURLOPT_HEADERFUNCTION, &common::guardedCallback<Transfer, onHeader>)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_WRITEFUNCTION, &common::guardedCallback<Transfer, onBody>)
      .set(CURLOPT_WRITEDATA, &t);
  if (auto ok = common::attachCredentials(options, plan, f.conditions.get(), f.creds, common::noToken(), keep);
      !ok.ok()) {
    throw std::bad_alloc();
  }
  return options.status();
}

// The outcome of a hop that is not a redirect to follow: the document, unchanged, or
// the failure.
common::Result<Fetched> hopOutcome(const FetchRequest& f, Transfer& t, CURLcode rc, const char* errbuf) {
  const std::string& shown = f.shown;
  if (t.notModified) return Fetched{true, std::string()};
  if (t.rejected) return common::Error("fetch " + shown + ": status " + t.status);
  if (t.callbackError.thrown) {
    t.prefault.reset();
    std::string().swap(t.body);  // what arrived is given back before the message is built
    return common::Error((t.final200 ? "read " : "fetch ") + shown + ": " +
                         (t.callbackError.noMemory ? "cannot allocate memory for the response" : t.callbackError.what));
  }
  if (rc != CURLE_OK) {
    common::Error cause(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (rc == CURLE_OUT_OF_MEMORY && !t.final200) cause = common::Error(common::kHeaderLineTooLong);
    // Once a 200 response has begun, a failure is a failure to read its body.
    return cause.wrap((t.final200 ? "read " : "fetch ") + shown);
  }
  long code = 0;
  curl_easy_getinfo(f.curl, CURLINFO_RESPONSE_CODE, &code);
  if (!t.final200 || code != 200) {
    return common::Error("fetch " + shown + ": status " + (t.status.empty() ? std::to_string(code) : t.status));
  }
  if (f.validators != nullptr) *f.validators = Validators{std::move(t.etag), std::move(t.lastModified)};
  return Fetched{false, std::move(t.body)};
}

// Sends one hop. Returns the redirect to follow, or nothing once outcome is set.
std::optional<common::Redirect> fetchHop(const FetchRequest& f, const common::HopPlan& plan,
                                         std::optional<common::Result<Fetched>>& outcome) {
  Transfer t;
  t.conditional = f.conditions != nullptr;
  t.sink = f.sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  common::CurlList keep;
  if (auto ok = hopOptions(f, plan, t, &errbuf[0], keep); !ok.ok()) {
    outcome = ok.error().wrap("fetch " + f.shown);
    return std::nullopt;
  }
  const CURLcode rc = curl_easy_perform(f.curl);
  if (!t.notModified && rc == CURLE_OK && t.code >= 300 && t.code < 400 && t.location) {
    char* next = nullptr;
    if (curl_easy_getinfo(f.curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr && *next != '\0') {
      return common::Redirect{t.code, next};
    }
  }
  outcome = hopOutcome(f, t, rc, &errbuf[0]);
  return std::nullopt;
}

}  // namespace

common::Result<Fetched> FetchURL(const std::string& url, const common::Credentials& creds,
                                 std::string_view credentialOrigin, Validators* validators, BodySink* sink) {
  const std::string shown = common::cutURL(url);
  if (auto ok = common::curlInit(); !ok.ok()) return ok.error().wrap("fetch " + shown);
  // The check the dispatcher makes before it sends anything: a URL that libcurl would
  // have to guess a scheme for (such as 127.0.0.1:8787/openapi.json) is refused
  // rather than fetched over a guessed protocol.
  if (auto ok = common::parseCurlURL(url); !ok.ok()) return ok.error().wrap("fetch " + shown);
  common::CurlEasy handle = common::newCurlEasy();
  if (!handle) return common::Error("fetch " + shown + ": cannot create an HTTP client");

  // Redirects are followed here, hop by hop, so that the configured headers go only
  // to credentialOrigin (libcurl would send them to any host).
  FetchRequest f{handle.get(), shown, conditionLines(validators), creds.any() ? &creds : nullptr, validators, sink};
  const common::HopRules rules{credentialOrigin, std::chrono::milliseconds(kTimeoutMs), kMaxRedirects, nullptr};
  std::optional<common::Result<Fetched>> outcome;
  common::HopPlan last;
  switch (common::followHops(
      rules, url, shown, [&](const common::HopPlan& plan) { return fetchHop(f, plan, outcome); }, last)) {
    case common::HopsEnd::kTimedOut:
      return common::Error("fetch " + shown + ": timeout exceeded");
    case common::HopsEnd::kTooManyRedirects:
      return common::Error("fetch " + shown + ": Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    case common::HopsEnd::kDone:
      break;
  }
  return std::move(*outcome);
}

namespace {

// <baseURL>/openapi.json; a query in the base URL goes with the document fetch as
// with every call.
std::string documentURL(const std::string& baseURL) {
  const std::size_t q = baseURL.find('?');
  std::string url(common::trimTrailingSlashes(std::string_view(baseURL).substr(0, q)));
  url += "/openapi.json";
  if (q != std::string::npos) url += std::string_view(baseURL).substr(q);
  return url;
}

}  // namespace

common::Result<std::string> FetchRaw(const std::string& baseURL) {
  static const common::Credentials kNone;
  auto fetched = FetchURL(documentURL(baseURL), kNone, std::string(), nullptr);
  if (!fetched.ok()) return fetched.error();
  return std::move(fetched.value().body);
}

common::Result<void> FetchInto(const std::string& baseURL, BodySink& sink) {
  static const common::Credentials kNone;
  auto fetched = FetchURL(documentURL(baseURL), kNone, std::string(), nullptr, &sink);
  if (!fetched.ok()) return fetched.error();
  return {};
}

common::Result<Loader> FetchFrom(const std::string& baseURL) {
  auto raw = FetchRaw(baseURL);
  if (!raw.ok()) return raw.error();
  auto specs = Parse(raw.value());
  if (!specs.ok()) return specs.error();
  return Loader{std::move(specs.value()), std::move(raw.value())};
}

}  // namespace specloader
