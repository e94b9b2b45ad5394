// Fetching the OpenAPI document over HTTP with libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/curl.h"
#include "common/error_text.h"
#include "common/http_text.h"
#include "common/large_buffer.h"
#include "common/secret.h"
#include "common/text.h"
#include "specloader/specloader.h"

namespace specloader {
namespace {

constexpr long kTimeoutMs = 5000;  // connecting, redirects and the body together
constexpr long kMaxRedirects = 10;

struct Transfer {
  std::string body;
  std::string status;     // code and reason of the latest response, as sent
  long code = 0;
  bool location = false;  // the latest response names a redirect target
  bool final200 = false;  // the final response's headers arrived with status 200
  bool rejected = false;  // stopped at the end of a final response that is not 200
  std::size_t expected = 0;  // the 200 response's Content-Length, to size the body once
  common::CurlCallbackError callbackError;  // set when a callback threw (the body outgrew memory)
  // A large body's pages, faulted in ahead of the bytes on a second thread.
  std::optional<common::Prefault> prefault;
};

// Room reserved ahead for a body whose length is announced; a larger announcement
// only grows the body as it arrives.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;
// From this announced length on, the body's pages are faulted in while it arrives.
constexpr std::size_t kPrefaultFrom = std::size_t{4} << 20;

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
    return total;
  }
  if (line.empty()) {
    if (t.code >= 100 && t.code < 200) return total;
    if (t.code >= 300 && t.code < 400 && t.location) return total;
    if (t.code == 200) {
      t.final200 = true;
      return total;
    }
    t.rejected = true;
    return 0;  // the body of a failed response is not read
  }
  if (common::startsWithFold(line, "content-length:")) {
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
  if (common::startsWithFold(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t.location = !v.empty();
  }
  return total;
}

std::size_t onBody(Transfer& t, char* data, std::size_t length) {
  // The body of a redirect followed hop by hop is not needed.
  if (!t.final200 && t.code >= 300 && t.code < 400 && t.location) return length;
  if (!t.final200) return 0;
  if (t.body.empty() && t.expected > 0) {
    common::reserveLarge(t.body, t.expected);  // sized once
    if (t.expected >= kPrefaultFrom) t.prefault.emplace(t.body.data(), t.expected);
  }
  t.body.append(data, length);
  return length;
}

// "scheme://host:port" of url, lower-cased, the default port filled in; empty when a
// part is missing.
std::string originOf(const std::string& url) {
  common::CurlURL u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (auto [part, flags, sep] : {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
                                  std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ""}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    for (const char* c = text; *c != '\0'; ++c) out += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c + 32) : *c;
    curl_free(text);
    out += sep;
  }
  return out;
}

// The configured headers as a libcurl list; null when there are none.
common::CurlList credentialHeaders(const common::Credentials& creds) {
  common::CurlList list;
  for (const common::SecretHeader& h : creds.headers) {
    std::string line = h.name;
    line += h.value.empty() ? ";" : ": ";
    line += h.value.reveal();
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return nullptr;
    list.release();
    list.reset(next);
  }
  return list;
}

// GET url. With credentials configured, redirects are followed here, hop by hop, so
// that they go only to url's scheme, host and port (libcurl would send configured
// headers to any host); without, libcurl follows them.
common::Result<std::string> fetchURL(const std::string& url, const common::Credentials& creds) {
  const std::string shown = common::cutURL(url);
  if (auto ok = common::curlInit(); !ok.ok()) return ok.error().wrap("fetch " + shown);
  // The check the dispatcher makes before it sends anything: a URL that libcurl would
  // have to guess a scheme for (such as 127.0.0.1:8787/openapi.json) is refused
  // rather than fetched over a guessed protocol.
  if (auto ok = common::parseCurlURL(url); !ok.ok()) return ok.error().wrap("fetch " + shown);
  common::CurlEasy handle = common::newCurlEasy();
  if (!handle) return common::Error("fetch " + shown + ": cannot create an HTTP client");
  CURL* curl = handle.get();

  const bool perHop = creds.any();
  const std::string baseOrigin = perHop ? originOf(url) : std::string();
  const auto start = std::chrono::steady_clock::now();
  std::string hopURL = url;
  for (long hop = 0;; ++hop) {
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};
    long timeoutMs = kTimeoutMs;
    if (perHop) {
      curl_easy_reset(curl);
      timeoutMs -= static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      if (timeoutMs <= 0) return common::Error("fetch " + shown + ": timeout exceeded");
    }
    common::CurlOptions options(curl);
    options.set(CURLOPT_URL, hopURL.c_str())
        .set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_TIMEOUT_MS, timeoutMs)
        .set(CURLOPT_FOLLOWLOCATION, perHop ? 0L : 1L)
        .set(CURLOPT_MAXREDIRS, kMaxRedirects)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_NOSIGNAL, 1L)
        .trustStore()
        .set(CURLOPT_ERRORBUFFER, &errbuf[0])
        .set(CURLOPT_HEADERFUNCTION, &common::guardedCallback<Transfer, onHeader>)
        .set(CURLOPT_HEADERDATA, &t)
        .set(CURLOPT_WRITEFUNCTION, &common::guardedCallback<Transfer, onBody>)
        .set(CURLOPT_WRITEDATA, &t);
    common::CurlList headers;
    if (perHop && originOf(hopURL) == baseOrigin) {
      headers = credentialHeaders(creds);
      if (!creds.headers.empty() && !headers) return common::Error("fetch " + shown + ": out of memory");
      options.set(CURLOPT_HTTPHEADER, headers.get());
      if (creds.password) {
        options.set(CURLOPT_USERNAME, creds.user.c_str())
            .set(CURLOPT_PASSWORD, std::string(creds.password->reveal()).c_str());
      }
    }
    if (auto ok = options.status(); !ok.ok()) return ok.error().wrap("fetch " + shown);

    const CURLcode rc = curl_easy_perform(curl);
    if (perHop && rc == CURLE_OK && t.code >= 300 && t.code < 400 && t.location) {
      char* next = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr && *next != '\0') {
        if (hop == kMaxRedirects) {
          return common::Error("fetch " + shown + ": Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        }
        hopURL = next;
        continue;
      }
    }
    if (t.rejected) return common::Error("fetch " + shown + ": status " + t.status);
    if (t.callbackError.thrown) {
      t.prefault.reset();
      std::string().swap(t.body);  // what arrived is given back before the message is built
      return common::Error(
          (t.final200 ? "read " : "fetch ") + shown + ": " +
          (t.callbackError.noMemory ? "cannot allocate memory for the response" : t.callbackError.what));
    }
    if (rc != CURLE_OK) {
      common::Error cause(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
      if (rc == CURLE_OUT_OF_MEMORY && !t.final200) cause = common::Error(common::kHeaderLineTooLong);
      // Once a 200 response has begun, a failure is a failure to read its body.
      return cause.wrap((t.final200 ? "read " : "fetch ") + shown);
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (!t.final200 || code != 200) {
      return common::Error("fetch " + shown + ": status " + (t.status.empty() ? std::to_string(code) : t.status));
    }

    return std::move(t.body);
  }
}

}  // namespace

common::Result<std::string> FetchRaw(const std::string& baseURL) {
  static const common::Credentials kNone;
  return FetchRawWith(baseURL, kNone);
}

common::Result<std::string> FetchRawWith(const std::string& baseURL, const common::Credentials& creds) {
  // A query in the base URL goes with the document fetch as with every call.
  const std::size_t q = baseURL.find('?');
  std::string url(common::trimTrailingSlashes(std::string_view(baseURL).substr(0, q)));
  url += "/openapi.json";
  if (q != std::string::npos) url += std::string_view(baseURL).substr(q);
  auto fetched = fetchURL(url, creds);
  if (!fetched.ok() && creds.any()) return common::Error(common::redactSecrets(creds, fetched.error().message()));
  return fetched;
}

common::Result<Loader> FetchFrom(const std::string& baseURL) {
  auto raw = FetchRaw(baseURL);
  if (!raw.ok()) return raw.error();
  auto specs = Parse(raw.value());
  if (!specs.ok()) return specs.error();
  return Loader{std::move(specs.value()), std::move(raw.value())};
}

}  // namespace specloader
